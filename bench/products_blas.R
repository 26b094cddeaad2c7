# SPDX-License-Identifier: MIT

# A study beside the package: products' weighted pair sums through the
# platform's BLAS (crossprod), and the choice between that and the fused
# pass of pair_sums. The package does not use it (docs/routes.md says why);
# bench/products_route.R times it and bench/tests/ holds its tests. Sourced
# after library(tolvek), whose pair_sums it calls.
#
# For weight column c and feature k the sum over pairs i < j of
# z_ik z_jk w((i, j), c) is sum_i z_ik (U_c z_k)_i, U_c the strict upper
# triangle of the column's weights; a block of rows of U_c is zero left of
# its first row's diagonal, so each block's product covers only the columns
# from there on. The products of two singles are exact in double: the sums
# lie within pair_sums' bound. Features whose single-precision products
# could overflow, leave the normal range or meet an infinity or NaN are
# handed to pair_sums, whose values they then are.

# "openblas", "reference" or "unknown": the BLAS crossprod runs on, from the
# library R reports.
blas_kind <- function() {
  loaded <- tolower(paste(extSoftVersion()["BLAS"], La_library()))
  if (grepl("openblas", loaded, fixed = TRUE)) {
    "openblas"
  } else if (grepl("mkl|blis|flexiblas|armpl|accelerate|veclib", loaded)) {
    "unknown"
  } else if (grepl("/blas/libblas\\.so|librblas", loaded)) {
    "reference"
  } else {
    "unknown"
  }
}

# "blas" or "fused": the faster route for n rows, p features and m weight
# columns on the BLAS `blas`; the shape and the BLAS kind decide, never a
# thread count. The reference BLAS lost to the fused pass at every measured
# shape. OpenBLAS won at some, but its threads change a product's bits and
# base R cannot set their count during a call, as the Python study does
# through ctypes: in R the choice is always the fused pass, whose bits every
# thread count shares.
products_route <- function(n, p, m, blas = blas_kind()) {
  stopifnot(blas %in% c("openblas", "reference", "unknown"), n >= 0, p >= 0, m >= 0)
  "fused"
}

# The features whose every pair product is finite and, if not zero, a
# normal single in single and double precision alike.
blas_safe_features <- function(x32) {
  single_max <- 3.4028234663852886e38
  single_normal_min <- 2^-126
  apply(x32, 2, function(column) {
    if (!all(is.finite(column))) {
      return(FALSE)
    }
    magnitude <- abs(column)
    nonzero <- magnitude[magnitude > 0]
    max(magnitude, 0)^2 <= single_max && (!length(nonzero) || min(nonzero)^2 >= single_normal_min)
  })
}

# What pair_sums(x32, w, "mult") gives, within its bound, through crossprod.
# x32: a double matrix (or vector: one feature) of values already rounded to
# single precision; w: the n(n-1)/2 finite weights in dist() order, a vector
# or a matrix of m columns. Returns a vector of p sums for a vector w, else a
# p x m matrix. Features with an infinity or NaN, or whose products could
# overflow or leave single precision's normal range, are pair_sums' own.
products_through_blas <- function(x32, w) {
  if (!is.matrix(x32)) {
    x32 <- matrix(as.double(x32), ncol = 1)
  }
  vector <- !is.matrix(w)
  w <- if (vector) matrix(as.double(w), ncol = 1) else w
  n <- nrow(x32)
  p <- ncol(x32)
  m <- ncol(w)
  if (nrow(w) != n * (n - 1) / 2) {
    stop("'w' must have ", n * (n - 1) / 2, " rows, one per pair of ", n, " rows", call. = FALSE)
  }
  sums <- matrix(0, p, m)
  safe <- blas_safe_features(x32)
  if (n >= 2 && m > 0 && any(safe)) {
    sums[safe, ] <- blas_sums(x32[, safe, drop = FALSE], w)
  }
  if (n >= 2 && m > 0 && !all(safe)) {
    sums[!safe, ] <- pair_sums(x32[, !safe, drop = FALSE], w, "mult", threads = 1)
  }
  if (vector) sums[, 1] else sums
}

# The p x m sums, a block of rows of the weights' upper triangle at a time.
# In dist() order row i's pairs are contiguous; the block's rows s ... e
# become columns of a (n - s + 1)-row matrix, zero down to their diagonal,
# one such matrix per weight column side by side, and one crossprod with
# z's rows from s gives every row's sum over its later rows.
blas_sums <- function(z, w, block_rows = max(32, 128 %/% ncol(w)),
                      stack_bytes = 64 * 2^20) {
  n <- nrow(z)
  p <- ncol(z)
  m <- ncol(w)
  sums <- matrix(0, p, m)
  for (start in seq(1, n - 1, by = block_rows)) {
    end <- min(start + block_rows - 1, n - 1)
    rows <- end - start + 1
    width <- n - start + 1
    first <- (start - 1) * n - (start - 1) * start / 2 + 1
    last <- end * n - end * (end + 1) / 2
    lengths <- n - (start:end)
    positions <- rep((seq_len(rows) - 1) * width + seq_len(rows), lengths) + sequence(lengths)
    columns <- max(1, min(m, stack_bytes %/% (8 * rows * width)))
    z_block <- z[start:n, , drop = FALSE]
    z_rows <- z[start:end, , drop = FALSE]
    for (c0 in seq(1, m, by = columns)) {
      count <- min(columns, m - c0 + 1)
      stacked <- matrix(0, width, rows * count)
      # a vector of positions: a two-column matrix would index (row, column)
      stacked[as.vector(outer(positions, (seq_len(count) - 1) * rows * width, "+"))] <-
        w[first:last, c0:(c0 + count - 1)]
      products <- crossprod(stacked, z_block)
      for (c in seq_len(count)) {
        block <- products[(c - 1) * rows + seq_len(rows), , drop = FALSE]
        sums[, c0 + c - 1] <- sums[, c0 + c - 1] + colSums(z_rows * block)
      }
    }
  }
  sums
}
