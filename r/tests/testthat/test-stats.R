# SPDX-License-Identifier: MIT
# dcor() and mantel() against plain n x n references written from the
# definitions, their p-values against a plain count over the same
# permutations and vegan's, energy and vegan on R's datasets, bad input,
# NaN features and an interrupted threaded call.

single <- function(v) {
  readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4, n = length(v))
}

centre_twice <- function(m) m - outer(rowMeans(m), colMeans(m), "+") + mean(m)

# The feature's pair distances as pairwise() gives them, as a square matrix.
single_terms <- function(column) {
  n <- length(column)
  square <- matrix(0, n, n)
  square[lower.tri(square)] <- pairwise(column)[, 1]
  square + t(square)
}

exact_distances <- function(column) abs(outer(single(column), single(column), "-"))

# Per feature: dCov^2, dCor^2 and the scale of pair_sums()'s error bound in
# each; the covariance from pairwise()'s terms, dVar(x) from the exact
# distances of the single-precision values, b the response's distances.
reference_dcor <- function(x, b) {
  B <- centre_twice(b)
  y_variance <- mean(B^2)
  t(apply(x, 2, function(column) {
    terms <- single_terms(column)
    covariance <- max(mean(centre_twice(terms) * B), 0)
    scale <- mean(abs(terms * B))
    product <- mean(centre_twice(exact_distances(column))^2) * y_variance
    root <- if (product > 0) sqrt(product) else Inf
    c(covariance = covariance, correlation = covariance / root, scale = scale,
      correlation_scale = scale / root)
  }))
}

# Pearson's r over the pairs, and the scale of the bound in it.
reference_mantel <- function(x, w) {
  w <- as.vector(as.dist(w))
  w_centred <- w - mean(w)
  t(apply(x, 2, function(column) {
    d <- as.vector(as.dist(exact_distances(column)))
    terms <- as.vector(as.dist(single_terms(column)))
    spread <- sqrt(sum((d - mean(d))^2) * sum(w_centred^2))
    c(r = sum(terms * w_centred) / spread, scale = sum(abs(terms * w_centred)) / spread)
  }))
}

# pair_sums()'s bound, 1e-7 of the sum of absolute products, and 1e-10 of
# the value for the moments computed another way.
expect_within_bound <- function(got, want, scale) {
  expect_true(all(abs(got - want) <= 1e-7 * scale + 1e-10 * abs(want)),
              label = paste(format(got - want, digits = 3), collapse = " "))
}

reference_pvalues <- function(statistic_of, x, P) {
  observed <- statistic_of(x)
  count <- Reduce(`+`, lapply(seq_len(nrow(P)), function(r) {
    statistic_of(x[P[r, ], , drop = FALSE]) >= observed
  }))
  (1 + count) / (nrow(P) + 1)
}

sample_kind <- function(kind, n, p) {
  switch(kind,
    normal = matrix(rnorm(n * p), n),
    offset = 2^20 + round(matrix(runif(n * p, -4, 4), n) * 8) / 8,  # spacing 1/8 in single
    outlier = {
      x <- matrix(rlnorm(n * p), n)
      x[n %/% 2, ] <- 1e6
      x
    },
    ties = matrix(sample(0:3, n * p, TRUE), n))
}

cases <- list(c(2, 1, "normal"), c(3, 4, "normal"), c(7, 3, "ties"), c(30, 12, "normal"),
              c(30, 5, "offset"), c(60, 3, "outlier"), c(200, 4, "normal"),
              c(200, 2, "offset"), c(25, 40, "ties"))

test_that("dcor equals the double-centred reference, from every form of the response", {
  set.seed(21)
  for (case in cases) {
    n <- as.numeric(case[1])
    x <- sample_kind(case[3], n, as.numeric(case[2]))
    y <- cbind(rnorm(n), rnorm(n)) + x[, 1]
    b <- as.matrix(dist(y))
    want <- reference_dcor(x, b)
    got <- dcor(x, y)
    label <- paste(case, collapse = " ")
    expect_within_bound(got$dcov^2, want[, "covariance"], want[, "scale"])
    expect_within_bound(got$statistic^2, want[, "correlation"], want[, "correlation_scale"])
    expect_true(all(is.nan(got$p.value)), label = label)
    for (response in list(list(dist = dist(y)), list(y = dist(y)), list(dist = b),
                          list(dist = as.vector(dist(y))))) {
      expect_identical(do.call(dcor, c(list(x), response))$statistic, got$statistic,
                       label = label)
    }
    expect_identical(dcor(x, y, threads = 3), got)
  }
})

test_that("mantel equals Pearson's r over the pairs", {
  set.seed(22)
  for (case in cases[-1]) {
    n <- as.numeric(case[1])
    x <- sample_kind(case[3], n, as.numeric(case[2]))
    w <- as.matrix(dist(x[, 1])) + as.matrix(as.dist(matrix(runif(n * n), n)))
    got <- mantel(x, w, permutations = 9, seed = 1)
    want <- reference_mantel(x, w)
    expect_within_bound(got$statistic, want[, "r"], want[, "scale"])
    expect_identical(mantel(x, as.dist(w), permutations = 9, seed = 1), got)
    expect_identical(mantel(x, as.vector(as.dist(w)), permutations = 9, seed = 1), got)
  }
})

test_that("p-values equal a plain count over the same permutations, and vegan's", {
  set.seed(23)
  n <- 23
  x <- matrix(rnorm(n * 6), n)
  y <- seq(0, 1, length.out = n) + 0.3 * rnorm(n)
  x[, 2] <- seq(0, 1, length.out = n)^2  # dependent: only the identity ties with it
  b <- as.matrix(dist(y))
  P <- t(replicate(60, sample.int(n)))
  P[8, ] <- seq_len(n)                   # the identity ties with the observed statistic
  got <- dcor(x, y, permutations = P)
  want <- reference_pvalues(function(v) reference_dcor(v, b)[, "covariance"], x, P)
  expect_identical(got$p.value, unname(want))
  expect_identical(got$p.value[2], 2 / 61)
  expect_identical(dcor(x, y, permutations = 60, seed = 5)$p.value,
                   dcor(x, y, permutations = tolvek:::permutation_rows(60, n, 5) + 1L)$p.value)

  w <- b + as.matrix(as.dist(matrix(runif(n * n), n)))
  got <- mantel(x, w, permutations = P)
  want <- reference_pvalues(function(v) reference_mantel(v, w)[, "r"], x, P)
  expect_identical(got$p.value, unname(want))
  skip_if_not_installed("vegan")
  peer <- vapply(seq_len(ncol(x)), function(k) {
    vegan::mantel(dist(single(x[, k])), as.dist(w), permutations = P)$signif
  }, numeric(1))
  expect_identical(got$p.value, peer)
})

test_that("NA, NaN or Inf in x makes that feature NaN and no other", {
  set.seed(24)
  x <- matrix(rnorm(150), 30)
  y <- rnorm(30)
  clean_dcor <- dcor(x, y, permutations = 19, seed = 2)
  clean_mantel <- mantel(x, dist(y), permutations = 19, seed = 2)
  x[5, 2] <- NA
  x[6, 3] <- NaN
  x[10, 4] <- Inf
  x[3, 5] <- 1e39  # beyond single precision: Inf once rounded
  expect_warning(dirty_dcor <- dcor(x, y, permutations = 19, seed = 2), "overflow")
  expect_warning(dirty_mantel <- mantel(x, dist(y), permutations = 19, seed = 2), "overflow")
  for (pair in list(list(clean_dcor, dirty_dcor), list(clean_mantel, dirty_mantel))) {
    expect_true(all(is.nan(as.matrix(pair[[2]][2:5, ]))))
    expect_identical(pair[[2]][1, ], pair[[1]][1, ])
  }
})

test_that("constant features and responses, names and the result's form", {
  x <- data.frame(flat = rep(1, 10), rising = 1:10)
  got <- dcor(x, (1:10)^2)
  expect_identical(rownames(got), c("flat", "rising"))
  expect_identical(names(got), c("statistic", "p.value", "dcov"))
  expect_identical(got$statistic[1], 0)
  expect_gt(got$statistic[2], 0.9)
  expect_identical(dcor(x, rep(1, 10))$statistic, c(0, 0))
  m <- mantel(x, dist((1:10)^2), permutations = 5, seed = 0)
  expect_identical(names(m), c("statistic", "p.value"))
  expect_true(is.nan(m$statistic[1]) && is.nan(m$p.value[1]) && !is.nan(m$statistic[2]))
  expect_identical(rownames(dcor(matrix(rnorm(10), 5), 1:5)), c("1", "2"))
})

test_that("bad arguments are errors naming them", {
  x <- matrix(rnorm(10), 5)
  y <- 1:5
  square <- as.matrix(dist(y))
  asymmetric <- square
  asymmetric[1, 2] <- 9
  dcor_cases <- list(
    list(list(), "exactly one of 'y'"),
    list(list(y = y, dist = dist(y)), "exactly one of 'y'"),
    list(list(y = 1:4), "'y' has 4 rows, but 'x' has 5"),
    list(list(y = c(1:4, NA)), "'y' holds NA, NaN or infinite"),
    list(list(y = c(1:4, Inf)), "'y' holds NA, NaN or infinite"),
    list(list(y = letters[1:5]), "'y' must be a numeric vector or matrix"),
    list(list(y = factor(1:5)), "'y' must be a numeric vector or matrix"),
    list(list(y = data.frame(a = 1:5, b = letters[1:5])), "'y' has non-numeric columns \\(b\\)"),
    list(list(y = dist(1:4)), "'y' is a dist object of 4 observations"),
    list(list(dist = 1:9), "'dist' must hold 10 pair values"),
    list(list(dist = matrix(0, 5, 6)), "not a 5 x 6 matrix"),
    list(list(dist = asymmetric), "'dist' must be symmetric"),
    list(list(dist = square + diag(5)), "'dist' must have a zero diagonal"),
    list(list(dist = c(1:9, NaN)), "'dist' holds NA, NaN or infinite"),
    list(list(y = y, permutations = matrix(c(1:4, 6), 1)), "'permutations' must hold whole"),
    list(list(y = y, permutations = matrix(c(1:4, 4), 1)), "'permutations' row 1 repeats"),
    list(list(y = y, permutations = matrix(1:4, 1)), "'permutations' must be a count or a matrix"),
    list(list(y = y, permutations = matrix(0L, 0, 5)), "'permutations' must be a count or a matrix"),
    list(list(y = y, permutations = -1), "'permutations' must be one whole number"),
    list(list(y = y, seed = 3), "'seed' draws permutations"),
    list(list(y = y, threads = 0), "'threads' must be one whole number"))
  for (case in dcor_cases) {
    expect_error(do.call(dcor, c(list(x), case[[1]])), case[[2]])
  }
  expect_error(dcor(matrix(1, 1, 2), 1), "'x' must have at least 2 rows")
  mantel_cases <- list(
    list(list(w = 1:9), "'w' must hold 10 pair values"),
    list(list(w = matrix(0, 5, 4)), "not a 5 x 4 matrix"),
    list(list(w = matrix(1:10)), "not a 10 x 1 matrix"),
    list(list(w = c(1:9, NA)), "'w' holds NA, NaN or infinite"),
    list(list(w = c(1:9, -Inf)), "'w' holds NA, NaN or infinite"),
    list(list(w = rep(2, 10)), "'w' is constant"),
    list(list(w = dist(1:6)), "'w' is a dist object of 6 observations"),
    list(list(w = 1:10, permutations = 0), "'permutations' must be one whole number"),
    list(list(w = 1:10, permutations = matrix(c(1, 1:4), 1)), "repeats a row"),
    list(list(w = 1:10, permutations = matrix(0:4, 1)), "must hold whole numbers from 1 to 5"),
    list(list(w = 1:10, permutations = matrix(1:5, 1), seed = 1), "'seed' draws the permutations"),
    list(list(w = letters[1:10]), "'w' must be a numeric vector or matrix"))
  for (case in mantel_cases) {
    expect_error(do.call(mantel, c(list(x), case[[1]])), case[[2]])
  }
  expect_error(mantel(matrix(1:4, 2), 1), "'x' must have at least 3 rows")
})

test_that("dcov, dcor and mantel agree with energy and vegan on R's datasets", {
  peers <- c("energy", "vegan")
  missing <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) > 0) {
    message <- paste("R packages not installed:", paste(missing, collapse = ", "))
    if (toupper(Sys.getenv("TOLVEK_REQUIRE_HOSTS")) %in% c("1", "ON", "TRUE", "YES")) {
      fail(paste(message, "(TOLVEK_REQUIRE_HOSTS is on)"))
    }
    skip(message)
  }
  complete <- na.omit(airquality)
  sets <- list(iris = list(iris[1:3], iris[4]), mtcars = list(mtcars[-1], mtcars[1]),
               airquality = list(complete[c(2, 3, 4, 6)], complete[c(1, 5)]),
               USArrests = list(USArrests[2:4], USArrests[1]))
  for (name in names(sets)) {
    x <- sets[[name]][[1]]
    y <- as.matrix(sets[[name]][[2]])
    got <- dcor(x, y)
    m <- mantel(x, dist(y), permutations = 1, seed = 0)
    for (k in seq_along(x)) {
      label <- paste(name, names(x)[k])
      expect_lte(abs(got$statistic[k] - energy::dcor(x[[k]], y)), 1e-6, label = label)
      peer <- energy::dcov(x[[k]], y)
      expect_lte(abs(got$dcov[k] - peer), 1e-6 * peer, label = label)
      expect_lte(abs(m$statistic[k] - vegan::mantel(dist(x[[k]]), dist(y),
                                                    permutations = 0)$statistic), 1e-6,
                 label = label)
    }
    expect_identical(rownames(got), names(x))
  }
})

test_that("an interrupted threaded dcor stops, and the next call runs", {
  skip_on_os("windows")
  skip_if_not(capabilities("fifo"), "no fork here")
  set.seed(25)
  x <- matrix(rnorm(400 * 3000), 400)
  y <- rnorm(400)
  one <- mantel(x[1:50, 1:20], dist(y[1:50]), permutations = 9, seed = 1, threads = 1)
  started <- tempfile()
  job <- parallel::mcparallel({
    file.create(started)
    outcome <- tryCatch({
      for (k in 1:3) dcor(x, y, permutations = 2000, seed = 0, threads = 4)  # seconds each
      "completed"
    }, interrupt = function(e) "interrupted")
    list(outcome = outcome, again = identical(
      mantel(x[1:50, 1:20], dist(y[1:50]), permutations = 9, seed = 1, threads = 4), one))
  })
  result <- interrupt_child(job, started, settle = 0.5)
  expect_identical(result$outcome, "interrupted")
  expect_true(result$again)
})
