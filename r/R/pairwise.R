# SPDX-License-Identifier: MIT

# Largest row count whose pair count fits the library's 32-bit sizes, as
# the public header defines it.
max_rows <- function() .Call(C_tolvek_max_rows)

.onLoad <- function(libname, pkgname) {
  # TOLVEK_ISA names a layer; without it, the fastest one this CPU runs.
  .Call(C_tolvek_choose_layer, Sys.getenv("TOLVEK_ISA"))
  invisible()
}

layer <- function() .Call(C_tolvek_layer)

pairwise <- function(x, op = c("dist", "mult"), threads = NULL) {
  op <- match.arg(op)
  if (is.data.frame(x)) {
    factors <- vapply(x, is.factor, logical(1))
    if (any(factors)) {
      stop("'x' has factor columns (", paste(names(x)[factors], collapse = ", "),
           "): convert them or leave them out", call. = FALSE)
    }
    numeric <- vapply(x, function(column) is.numeric(column) || is.logical(column), logical(1))
    if (!all(numeric)) {
      stop("'x' has non-numeric columns (", paste(names(x)[!numeric], collapse = ", "), ")",
           call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (is.null(dim(x)) && is.atomic(x) && (is.numeric(x) || is.logical(x))) {
    x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))  # a vector is one feature
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("'x' must be a numeric matrix or vector, or a data frame of numeric columns",
         call. = FALSE)
  }
  if (ncol(x) == 0) {
    stop("'x' has no columns", call. = FALSE)
  }
  if (!is.null(threads) &&
      (length(threads) != 1 || is.na(threads) || threads < 1 || threads != round(threads))) {
    stop("'threads' must be NULL or a whole number of at least 1", call. = FALSE)
  }
  n <- nrow(x)
  p <- ncol(x)
  if (n > max_rows()) {
    stop("'x' has ", n, " rows; at most ", max_rows(), " (the pair count must fit 32 bits)",
         call. = FALSE)
  }
  pairs <- n * (n - 1) / 2
  if (pairs * p > 2^52) {
    stop("the result for 'x' would have ", format(pairs * p), " elements, beyond R's vector limit",
         call. = FALSE)
  }
  storage.mode(x) <- "double"
  d <- .Call(C_tolvek_pairwise, x, op == "dist",
             if (is.null(threads)) 0L else as.integer(threads))
  colnames(d) <- colnames(x)
  d
}

pair_index <- function(n) {
  if (length(n) != 1 || is.na(n) || n < 0 || n != round(n) || n > max_rows()) {
    stop("'n' must be a whole number from 0 to ", max_rows(), call. = FALSE)
  }
  if (n < 2) {
    return(cbind(i = integer(0), j = integer(0)))
  }
  counts <- (n - 1):1
  cbind(i = rep.int(seq_len(n - 1), counts), j = sequence(counts, from = 2:n))
}

pair_row <- function(i, j, n) {
  if (any(i < 1 | i >= j | j > n)) {
    stop("pair_row needs 1 <= i < j <= n", call. = FALSE)
  }
  (i - 1) * n - i * (i - 1) / 2 + (j - i)
}
