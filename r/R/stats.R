# SPDX-License-Identifier: MIT

# Per-feature distance correlation and Mantel tests. Each statistic weighs
# a feature's pair distances against the response in one weighted pair sum
# (a permutation changes that sum alone); the feature's own moments come
# from its sorted column, the response's are computed once in double
# precision. x is rounded to single precision as pairwise() rounds it, and
# both the pair sums and the moments are taken from those values.

# x rounded to the nearest single, kept as doubles, with the warning
# pairwise() gives for finite values beyond single precision's range.
single_values <- function(x) {
  rounded <- readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4,
                     n = length(x))
  overflowed <- sum(is.finite(x) & is.infinite(rounded))
  if (overflowed > 0) {
    warning(sprintf("%.0f finite value(s) of 'x' overflow to +-Inf in single precision",
                    overflowed), call. = FALSE)
  }
  matrix(rounded, nrow(x), ncol(x), dimnames = dimnames(x))
}

# The values of an argument as a double vector or matrix, refused with
# messages naming it when they are not finite real numbers.
finite_values <- function(values, name) {
  if (is.data.frame(values)) {
    numeric <- vapply(values, function(column) is.numeric(column) || is.logical(column),
                      logical(1))
    if (!all(numeric)) {
      stop("'", name, "' has non-numeric columns (", paste(names(values)[!numeric],
                                                            collapse = ", "), ")", call. = FALSE)
    }
    values <- as.matrix(values)
  }
  if (!(is.numeric(values) || is.logical(values)) || is.factor(values) ||
      !is.null(dim(values)) && length(dim(values)) != 2) {
    stop("'", name, "' must be a numeric vector or matrix", call. = FALSE)
  }
  if (anyNA(values) || any(is.infinite(values))) {
    stop("'", name, "' holds NA, NaN or infinite values", call. = FALSE)
  }
  storage.mode(values) <- "double"
  values
}

# A matrix of pair values as a square n x n double matrix: a dist object of
# n observations, a vector of n(n-1)/2 values in dist()'s pair order, or a
# square matrix, symmetric with a zero diagonal; finite.
pair_matrix <- function(values, n, name) {
  pairs <- n * (n - 1) / 2
  if (inherits(values, "dist")) {
    if (attr(values, "Size") != n) {
      stop("'", name, "' is a dist object of ", attr(values, "Size"), " observations, but 'x' has ",
           n, " rows", call. = FALSE)
    }
    values <- unclass(values)
    attributes(values) <- NULL
  }
  values <- finite_values(values, name)
  if (is.matrix(values)) {
    if (nrow(values) != n || ncol(values) != n) {
      stop("'", name, "' must be a dist object, ", pairs, " pair values or a square ", n, " x ",
           n, " matrix for the ", n, " rows of 'x', not a ", nrow(values), " x ", ncol(values),
           " matrix", call. = FALSE)
    }
    if (any(values != t(values))) {
      stop("'", name, "' must be symmetric", call. = FALSE)
    }
    if (any(diag(values) != 0)) {
      stop("'", name, "' must have a zero diagonal", call. = FALSE)
    }
    dimnames(values) <- NULL
    return(values)
  }
  if (length(values) != pairs) {
    stop("'", name, "' must hold ", pairs, " pair values (n(n-1)/2 for the ", n,
         " rows of 'x') or be a square matrix or a dist object, not ", length(values), " values",
         call. = FALSE)
  }
  square <- matrix(0, n, n)
  square[lower.tri(square)] <- values
  square + t(square)
}

# The response's distances as a square matrix: |y_i - y_j| for a vector,
# Euclidean distances between the rows of a matrix or data frame.
response_distances <- function(y, n) {
  values <- finite_values(y, "y")
  rows <- if (is.matrix(values)) nrow(values) else length(values)
  if (rows != n) {
    stop("'y' has ", rows, " rows, but 'x' has ", n, call. = FALSE)
  }
  if (is.matrix(values) && ncol(values) == 0) {
    stop("'y' has no columns", call. = FALSE)
  }
  as.matrix(stats::dist(values))
}

condensed <- function(square) square[lower.tri(square)]

double_centred <- function(square) {
  means <- rowMeans(square)
  square - outer(means, means, "+") + mean(means)
}

# Column by column cumulative sums, always as a matrix.
column_cumsum <- function(m) matrix(apply(m, 2, cumsum), nrow(m))

# Per feature of single-precision columns, from the sorted column: the sum
# of |x_i - x_j| over ordered pairs i != j, the sum of each row's sum
# squared, the sum of (x_i - x_j)^2 over ordered pairs, and which features
# are finite. Each row's sum is its distance to the rows below plus that
# to the rows above, each built up gap by gap from non-negative terms, so
# no offset of the data cancels digits; the squares are 2n times the
# centred sum of squares.
sorted_moments <- function(xs) {
  n <- nrow(xs)
  finite <- colSums(!is.finite(xs)) == 0
  xs[, !finite] <- 0
  ordered <- matrix(apply(xs, 2, sort), n)
  gaps <- ordered[-1, , drop = FALSE] - ordered[-n, , drop = FALSE]
  below <- seq_len(n - 1)
  to_lower <- rbind(0, column_cumsum(below * gaps))
  upward <- ((n - below) * gaps)[rev(below), , drop = FALSE]
  to_upper <- rbind(column_cumsum(upward)[rev(below), , drop = FALSE], 0)
  row_sums <- to_lower + to_upper
  centred <- sweep(xs, 2, colMeans(xs))
  centred <- sweep(centred, 2, colMeans(centred))
  list(total = colSums(row_sums), row_squares = colSums(row_sums^2),
       squares = 2 * n * colSums(centred^2), finite = finite)
}

# The observed sums and, given permutation rows, the permuted ones: the
# observed sums are the identity's column of the same calls, so that a
# permutation that leaves the sums alone ties with them exactly.
observed_and_permuted <- function(xs, w, rows, threads) {
  if (is.null(rows)) {
    return(list(observed = unname(pair_sums(xs, w, threads = threads)), permuted = NULL))
  }
  sums <- unname(pair_sums(xs, w, threads = threads,
                           permutations = rbind(seq_len(nrow(xs)), rows + 1L)))
  list(observed = sums[1, ], permuted = sums[-1, , drop = FALSE])
}

# (1 + #{S_perm >= S}) / (R + 1) per feature; NaN where S is NaN.
permutation_pvalues <- function(sums) {
  count <- colSums(sums$permuted >= rep(sums$observed, each = nrow(sums$permuted)))
  pvalues <- (1 + count) / (nrow(sums$permuted) + 1)
  pvalues[is.na(sums$observed)] <- NaN
  pvalues
}

# One row per feature, named like the columns of x.
per_feature <- function(x, ...) {
  names <- colnames(x)
  data.frame(..., row.names = if (is.null(names)) NULL else make.unique(names))
}

dcor <- function(x, y = NULL, dist = NULL, permutations = 0, seed = NULL, threads = NULL) {
  x <- feature_matrix(x)
  n <- nrow(x)
  if (is.null(y) == is.null(dist)) {
    stop("give the response as exactly one of 'y' (its values or a dist object) and 'dist' ",
         "(its distances)", call. = FALSE)
  }
  if (n < 2) {
    stop("'x' must have at least 2 rows, not ", n, call. = FALSE)
  }
  if (!is.null(threads)) {
    check_whole(threads, "threads", 1)
  }
  square <- if (!is.null(dist)) {
    pair_matrix(dist, n, "dist")
  } else if (inherits(y, "dist")) {
    pair_matrix(y, n, "y")
  } else {
    response_distances(y, n)
  }
  centred <- double_centred(square)
  y_variance <- mean(centred^2)
  rows <- NULL
  if (!is.matrix(permutations) && is.numeric(permutations) && length(permutations) == 1 &&
      !is.na(permutations) && permutations == 0) {
    if (!is.null(seed)) {
      stop("'seed' draws permutations, and 'permutations' = 0 asks for none", call. = FALSE)
    }
  } else {
    rows <- permutation_rows(permutations, n, seed)
  }
  xs <- single_values(x)
  sums <- observed_and_permuted(xs, condensed(centred), rows, threads)
  moments <- sorted_moments(xs)
  x_variance <- moments$squares / n^2 - 2 * moments$row_squares / n^3 + (moments$total / n^2)^2
  covariance <- pmax(2 * sums$observed / n^2, 0)
  product <- x_variance * y_variance
  statistic <- ifelse(product > 0, sqrt(covariance / sqrt(pmax(product, 0))), 0)
  dcov <- sqrt(covariance)
  p_value <- if (is.null(rows)) rep(NaN, ncol(x)) else permutation_pvalues(sums)
  bad <- !moments$finite | is.na(sums$observed)
  statistic[bad] <- NaN
  dcov[bad] <- NaN
  p_value[bad] <- NaN
  per_feature(x, statistic = statistic, p.value = p_value, dcov = dcov)
}

mantel <- function(x, w, permutations = 999, seed = NULL, threads = NULL) {
  x <- feature_matrix(x)
  n <- nrow(x)
  if (n < 3) {
    stop("'x' must have at least 3 rows (2 pairs), not ", n, call. = FALSE)
  }
  if (!is.null(threads)) {
    check_whole(threads, "threads", 1)
  }
  values <- condensed(pair_matrix(w, n, "w"))
  centred <- values - mean(values)
  centred <- centred - mean(centred)
  w_squares <- sum(centred^2)
  if (w_squares == 0) {
    stop("'w' is constant: its correlation with anything is undefined", call. = FALSE)
  }
  rows <- permutation_rows(permutations, n, seed)
  xs <- single_values(x)
  sums <- observed_and_permuted(xs, centred, rows, threads)
  moments <- sorted_moments(xs)
  # Over the pairs i < j: sum d = total / 2, sum d^2 = squares / 2.
  d_squares <- moments$squares / 2 - (moments$total / 2)^2 / length(values)
  statistic <- sums$observed / sqrt(pmax(d_squares, 0) * w_squares)
  statistic[!moments$finite | !(d_squares > 0)] <- NaN
  p_value <- permutation_pvalues(sums)
  p_value[is.na(statistic)] <- NaN
  per_feature(x, statistic = statistic, p.value = p_value)
}
