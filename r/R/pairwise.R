# SPDX-License-Identifier: MIT

# Largest row count whose pair count fits the library's 32-bit sizes.
max_rows <- 65536

pairwise <- function(x, op = c("dist", "mult")) {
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
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("'x' must be a numeric matrix or a data frame of numeric columns", call. = FALSE)
  }
  if (ncol(x) == 0) {
    stop("'x' has no columns", call. = FALSE)
  }
  n <- nrow(x)
  p <- ncol(x)
  if (n > max_rows) {
    stop("'x' has ", n, " rows; at most ", max_rows, " (the pair count must fit 32 bits)",
         call. = FALSE)
  }
  pairs <- n * (n - 1) / 2
  if (pairs * p > 2^52) {
    stop("the result for 'x' would have ", format(pairs * p), " elements, beyond R's vector limit",
         call. = FALSE)
  }
  storage.mode(x) <- "double"
  d <- .Call(C_tolvek_pairwise, x, op == "dist")
  colnames(d) <- colnames(x)
  d
}
