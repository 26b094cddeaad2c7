# SPDX-License-Identifier: MIT

# w as one double column per weight column, one row per pair: a dist
# object (its values are in pair order already) or a vector of pairs
# weights, both one column, or a pairs x m matrix; refused with messages
# naming 'w' otherwise.
pair_weights <- function(w, n) {
  pairs <- n * (n - 1) / 2
  if (inherits(w, "dist")) {
    if (attr(w, "Size") != n) {
      stop("'w' is a dist object of ", attr(w, "Size"), " observations, but 'x' has ", n,
           " rows", call. = FALSE)
    }
    w <- unclass(w)
    attributes(w) <- NULL
  }
  if (is.data.frame(w)) {
    w <- as.matrix(w)
  }
  if (!(is.numeric(w) || is.logical(w)) || !is.null(dim(w)) && length(dim(w)) != 2) {
    stop("'w' must be a numeric vector or matrix of one weight per pair, or a dist object",
         call. = FALSE)
  }
  rows <- if (is.matrix(w)) nrow(w) else length(w)
  if (rows != pairs) {
    square <- if (is.matrix(w) && nrow(w) == n && ncol(w) == n) {
      "; for a square matrix of pair values pass as.dist(w) or w[lower.tri(w)]"
    } else {
      ""
    }
    stop("'w' must have ", pairs, " rows, one per pair of the ", n, " rows of 'x', not ", rows,
         square, call. = FALSE)
  }
  if (anyNA(w) || any(is.infinite(w))) {
    stop("'w' holds NA, NaN or infinite values", call. = FALSE)
  }
  if (!is.double(w)) {
    storage.mode(w) <- "double"
  }
  w
}

pair_sums <- function(x, w, op = c("dist", "mult"), threads = NULL, shift = NULL,
                      permutations = NULL, seed = NULL) {
  op <- check_op(op)
  x <- feature_matrix(x)
  if (!is.null(threads)) {
    check_whole(threads, "threads", 1)
  }
  vector <- !is.matrix(w) && !is.data.frame(w)
  w <- pair_weights(w, nrow(x))
  if (is.null(permutations) && !is.null(seed)) {
    stop("'seed' draws the permutations of a count: it needs 'permutations'", call. = FALSE)
  }
  rows <- if (is.null(permutations)) NULL else permutation_rows(permutations, nrow(x), seed)
  reference <- shift_reference(x, op, shift)
  threads <- if (is.null(threads)) 0 else threads
  s <- if (is.null(rows)) {
    .Call(C_tolvek_pair_sums, x, w, op == "dist", threads, reference)
  } else {
    .Call(C_tolvek_pair_sums_permuted, x, w, op == "dist", threads, reference, rows)
  }
  if (is.null(s)) {
    resignal_interrupt(sys.call())  # the threads have stopped
  }
  if (!is.null(rows)) {
    if (vector) {
      s <- s[, , 1, drop = FALSE]
      dim(s) <- dim(s)[1:2]
      dimnames(s) <- list(NULL, colnames(x))
    } else {
      dimnames(s) <- list(NULL, colnames(x), colnames(w))
    }
  } else if (vector) {
    s <- s[, 1]
    names(s) <- colnames(x)
  } else {
    dimnames(s) <- list(colnames(x), colnames(w))
  }
  s
}
