# SPDX-License-Identifier: MIT
# Rounds doubles to the nearest single, as the library sees them.
to_single <- function(v) {
  readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4, n = length(v))
}

# The pairs (i, j), i < j, in dist()'s order, built independently of the
# package's pair_index().
pairs_of <- function(n) {
  which(lower.tri(matrix(0, n, n)), arr.ind = TRUE)[, c(2, 1), drop = FALSE]
}

# Each column less its midpoint, the middle of its smallest and largest
# finite value, as shift = "midpoint" subtracts it.
shifted <- function(x) {
  reference <- apply(x, 2, function(column) {
    finite <- column[is.finite(column)]
    if (length(finite)) min(finite) / 2 + max(finite) / 2 else 0
  })
  sweep(x, 2, reference)
}

# The single-precision reference: operands rounded to single, the operation
# in double (exact for a product of two singles, and rounded once more to
# single it gives the correctly rounded single result for a difference too),
# then rounded to single.
reference <- function(x, op) {
  xs <- matrix(to_single(x), nrow = nrow(x))
  ij <- pairs_of(nrow(x))
  a <- xs[ij[, 1], , drop = FALSE]
  b <- xs[ij[, 2], , drop = FALSE]
  v <- if (op == "dist") abs(a - b) else a * b
  out <- matrix(to_single(v), nrow = nrow(ij))
  colnames(out) <- colnames(x)
  out
}

datasets <- list(
  iris = as.matrix(iris[1:4]),
  mtcars = as.matrix(mtcars),
  quakes = as.matrix(quakes[1:300, ]),
  volcano = volcano
)

test_that("results equal the single-precision reference bit for bit", {
  for (name in names(datasets)) {
    for (op in c("dist", "mult")) {
      expect_identical(pairwise(datasets[[name]], op), reference(datasets[[name]], op),
                       label = paste(name, op))
    }
  }
})

test_that("row sums reproduce dist(manhattan) and tcrossprod", {
  x <- matrix(to_single(datasets$mtcars), nrow = nrow(mtcars))
  expect_equal(rowSums(pairwise(x, "dist")), as.vector(dist(x, "manhattan")), tolerance = 1e-6)
  g <- tcrossprod(x)
  expect_equal(rowSums(pairwise(x, "mult")), g[lower.tri(g)], tolerance = 1e-6)
})

test_that("data frames, column names, shapes", {
  d <- pairwise(iris[1:4], "dist")
  expect_identical(dim(d), c(11175L, 4L))
  expect_identical(colnames(d), names(iris)[1:4])
  expect_identical(pairwise(matrix(c(1, 4, 9, -2, -8, 0.5), 3)),
                   matrix(c(3, 8, 5, 6, 2.5, 8.5), 3))
  expect_identical(dim(pairwise(matrix(1:3, 1))), c(0L, 3L))
  expect_identical(dim(pairwise(matrix(numeric(0), 0, 2))), c(0L, 2L))
  expect_identical(pairwise(c(1, 4, 9)), matrix(c(3, 8, 5), 3))  # a vector is one feature
  expect_identical(pairwise(matrix(c(TRUE, FALSE, TRUE), 3), "mult")[, 1], c(0, 1, 0))
})

test_that("NA, NaN and infinities", {
  x <- matrix(c(1, NA, 3, Inf, Inf, -Inf, NaN, 2, 0), 3)
  d <- pairwise(x, "dist")
  m <- pairwise(x, "mult")
  expect_true(all(is.nan(d[c(1, 3), 1])) && d[2, 1] == 2)
  expect_true(all(is.nan(m[c(1, 3), 1])))
  expect_true(is.nan(d[1, 2]) && d[2, 2] == Inf && m[2, 2] == -Inf)
  expect_true(all(is.nan(d[1:2, 3])) && d[3, 3] == 2)
})

test_that("bad arguments are refused with a message naming them", {
  expect_error(pairwise(iris), "'x' has factor columns \\(Species\\)")
  expect_error(pairwise(data.frame(a = 1:3, b = letters[1:3])), "'x' has non-numeric columns \\(b\\)")
  expect_error(pairwise(letters), "'x' must be a numeric matrix")
  expect_error(pairwise(list(1, 2)), "'x' must be a numeric matrix")
  for (threads in list(0, 1.5, "2", TRUE, NA, c(1, 2), -1)) {
    expect_error(pairwise(matrix(1, 3, 2), threads = threads),
                 "'threads' must be one whole number of at least 1", label = deparse(threads))
  }
  expect_identical(pairwise(matrix(1:6, 3), threads = 1e10), pairwise(matrix(1:6, 3)))
  expect_error(pairwise(matrix(numeric(0), 3, 0)), "'x' has no columns")
  expect_error(pairwise(iris[0]), "'x' has no columns")
  expect_error(pairwise(matrix(0, 65537, 1)), "'x' has 65537 rows")
  for (op in list("sum", "Dist", "", 1, NA, TRUE, c("dist", "mult", "dist"))) {
    expect_error(pairwise(matrix(1, 2, 2), op), "'op' must be \"dist\" or \"mult\", not ",
                 label = deparse(op))
  }
  expect_identical(pairwise(matrix(1:6, 3), "m"), pairwise(matrix(1:6, 3), "mult"))
  expect_identical(pairwise(matrix(1:6, 3), c("dist", "mult")), pairwise(matrix(1:6, 3), "dist"))
  expect_identical(pairwise(matrix(1:6, 3), NULL), pairwise(matrix(1:6, 3), "dist"))
  for (shift in list(Inf, -Inf, NaN, NA_real_, c(1, Inf))) {
    expect_error(pairwise(cbind(1:3, 4:6)[, seq_along(shift), drop = FALSE], shift = shift),
                 "'shift' must", label = deparse(shift))
  }
  expect_error(pairwise(matrix(1:6, 3), shift = c(1, Inf)), "'shift' must hold finite numbers")
})

test_that("the entry points are registered for .C", {
  x <- as.single(c(1, 4, 9, -2, -8, 0.5))
  out <- .C(tolvek:::C_distfun_, x = x, n = 3L, p = 2L, ldd = 3L, d = single(6))
  expect_identical(as.vector(out$d), c(3, 8, 5, 6, 2.5, 8.5))
})

test_that("plain rounding by default: a pair's values depend on its two rows alone", {
  x <- cbind(exp(seq(-3, 5, length.out = 40)), 1e9 + seq_len(40) / 8, seq(-2, 2, length.out = 40))
  x[7, ] <- c(1e9, 1e30, -1e39)  # an outlier row, and a value beyond single precision
  want <- suppressWarnings(reference(x, "dist"))
  expect_warning(d <- pairwise(x, "dist"), "^1 finite value")
  expect_identical(d, want)
  # Rows without the outlier give what they give on their own.
  rest <- pairwise(x[-7, ], "dist")
  ij <- pair_index(40)
  keep <- ij[, "i"] != 7 & ij[, "j"] != 7
  expect_identical(d[keep, ], rest)
  integers <- matrix(c(2147483647L, -2147483647L, NA, 16777217L, 3L, 0L), 3)
  expect_identical(pairwise(integers, "dist"), reference(integers * 1, "dist"))
  expect_identical(pairwise(integers, "mult"), reference(integers * 1, "mult"))
})

test_that("the shift keeps the differences of offset data", {
  # NIST StRD-like: values near 1e13 that differ in their last digits.
  x <- cbind(1e13 + c(1, 2, 3, 5, 8), 1e9 + c(0.25, -7.5, 3, 9.75, -10))
  ij <- pair_index(nrow(x))
  exact <- abs(x[ij[, "i"], ] - x[ij[, "j"], ])
  for (shift in list("midpoint", "median", c(1e13, 1e9))) {
    d <- pairwise(x, "dist", shift = shift)
    spread <- apply(abs(shifted(x)), 2, max) * 2
    ulp <- 2^(floor(log2(spread)) - 23)
    expect_true(all(abs(d - exact) <= 2 * rep(ulp, each = nrow(d))), label = deparse(shift))
  }
  # Plain rounding loses them all.
  expect_true(all(pairwise(x, "dist")[, 1] %in% c(0, 2^20)))
  h <- as.vector(datasets::LakeHuron)
  expect_lt(max(abs(pairwise(h, "dist", shift = "midpoint") - as.vector(dist(h)))), 1e-5)
  # An outlier moves the midpoint, not the median.
  column <- c(1e15, 1e9 + 1:5)
  by_median <- pairwise(column, shift = "median")
  ij <- pair_index(6)
  expect_identical(by_median[ij[, "i"] > 1, 1],
                   abs(column[ij[ij[, "i"] > 1, "i"]] - column[ij[ij[, "i"] > 1, "j"]]))
  # A value beyond single precision becomes Inf alone, counted once.
  expect_warning(d <- pairwise(c(1e39, 0, 1, 2), shift = "midpoint"), "^1 finite value")
  expect_identical(d[, 1], c(Inf, Inf, Inf, 1, 2, 1))
  expect_error(pairwise(x, "mult", shift = "median"), "'shift' applies to op = \"dist\" only")
  expect_error(pairwise(x, shift = "mean"), "'shift' must be NULL")
  expect_error(pairwise(x, shift = 1:3), "one number per column \\(2\\)")
})

test_that("a finite shift beyond single precision is taken, whatever the type of x", {
  # Doubles less the shift are beyond single precision: -Inf, counted.
  expect_warning(d <- pairwise(c(1, 2, 4), shift = 1e300), "^3 finite value")
  expect_true(all(is.nan(d)))  # -Inf less -Inf
  expect_warning(from_integers <- pairwise(c(1L, 2L, 4L), shift = 1e300), "^3 finite value")
  expect_identical(from_integers, d)
})

test_that("overflow to infinity in single precision warns", {
  expect_warning(d <- pairwise(matrix(c(1e39, 1, 2), 3), "mult"), "overflow")
  expect_identical(d[1, 1], Inf)
  expect_silent(pairwise(matrix(c(Inf, 1, 2), 3), "mult"))
})

test_that("every thread count gives the same result", {
  x <- matrix(rnorm(300 * 40), 300)
  one <- pairwise(x, "dist", threads = 1)
  for (threads in c(2, 3, 8)) {
    expect_identical(pairwise(x, "dist", threads = threads), one)
  }
  expect_identical(pairwise(x, "dist"), one)
  # 600 rows: each feature's floats outgrow a thread's buffer, so they are
  # written into the result and widened where they lie, one feature a block.
  x <- matrix(rnorm(600 * 7), 600)
  for (op in c("dist", "mult")) {
    exact <- reference(x, op)
    for (threads in c(1, 3, 7)) {
      expect_identical(pairwise(x, op, threads = threads), exact, label = paste(op, threads))
    }
  }
})

test_that("pair_index and pair_row follow dist()'s order and invert each other", {
  ij <- pair_index(6)
  expect_identical(unname(ij), unname(pairs_of(6)) + 0L)
  expect_identical(pair_row(ij[, "i"], ij[, "j"], 6), as.numeric(seq_len(15)))
  expect_identical(nrow(pair_index(1)), 0L)
  expect_error(pair_row(2, 2, 6), "1 <= i < j <= n")
  expect_identical(pair_row(65535, 65536, 65536), 2^31 - 2^15)
  expect_error(pair_row(1.5, 2, 3), "'i' must hold whole numbers")
  expect_error(pair_row(NA, 2, 5), "'i' must hold whole numbers")
  expect_error(pair_row(1, "2", 5), "'j' must hold whole numbers")
  expect_error(pair_row(1, 2, 2^32), "'n' must be one whole number from 0 to 65536")
  expect_error(pair_index(2.5), "'n' must be one whole number from 0 to 65536")
  expect_error(pair_index(TRUE), "'n' must be one whole number")
})

test_that("the layer is the fastest this CPU runs, and TOLVEK_ISA names one", {
  expect_true(layer() %in% c("sse2", "avx2", "neon", "portable"))
  rscript <- file.path(R.home("bin"), "Rscript")
  # The child finds the package where this session found it.
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  ask <- function(isa) {
    suppressWarnings(system2(rscript, c("-e", shQuote("cat(tolvek::layer())")),
                             env = c(paste0("TOLVEK_ISA=", shQuote(isa)),
                                     paste0("R_LIBS=", shQuote(libraries))),
                             stdout = TRUE, stderr = TRUE))
  }
  if (layer() == "avx2") {
    expect_identical(ask("sse2"), "sse2")
    expect_identical(ask(" AVX2 "), "avx2")  # read as the Python package reads it
  }
  expect_identical(ask(" Auto"), layer())
  # A layer the package lacks loads the automatic choice, with a warning.
  for (isa in c("sse9", "avx512")) {
    answer <- paste(ask(isa), collapse = "\n")
    expect_match(answer, paste0("^", layer()), label = isa)
    expect_match(answer, paste0("TOLVEK_ISA=", isa, ", but "), label = isa)
  }
})

# Weighted pair sums against the sums of pairwise()'s own terms, taken in
# double precision here.
test_that("pair_sums sums the terms of pairwise() times their weights", {
  set.seed(3)
  cases <- list(list(n = 2, p = 1, m = 1), list(n = 3, p = 4, m = 3), list(n = 40, p = 19, m = 2),
                list(n = 300, p = 2, m = 1))
  for (case in cases) {
    x <- matrix(rnorm(case$n * case$p, 1000, 100), case$n)
    pairs <- case$n * (case$n - 1) / 2
    w <- matrix(rnorm(pairs * case$m), pairs)
    for (op in c("dist", "mult")) {
      terms <- pairwise(x, op)
      want <- crossprod(terms, w)
      scale <- crossprod(abs(terms), abs(w))
      got <- pair_sums(x, w, op, threads = 2)
      expect_equal(dim(got), c(case$p, case$m))
      expect_true(all(abs(got - want) <= 1e-7 * scale), info = paste(case$n, op))
      expect_identical(got, pair_sums(x, w, op, threads = 1))
    }
  }
})

test_that("pair_sums takes a dist object, a vector or a data frame and names its result", {
  x <- as.matrix(iris[1:30, 1:4])
  w <- dist(iris[1:30, 1:2])
  s <- pair_sums(x, w)
  expect_named(s, colnames(x))
  expect_identical(s, pair_sums(x, as.vector(w)))
  expect_identical(unname(s), unname(pair_sums(x, cbind(as.vector(w)))[, 1]))
  expect_identical(pair_sums(iris[1:30, 1:4], w), s)
  m <- pair_sums(x, cbind(a = as.vector(w), b = 1))
  expect_identical(dimnames(m), list(colnames(x), c("a", "b")))
  expect_identical(pair_sums(x[, 1], w), unname(s[1]))
  expect_identical(pair_sums(x[1, , drop = FALSE], numeric(0)), setNames(numeric(4), colnames(x)))
})

test_that("pair_sums refuses weights of the wrong size or with missing values, naming 'w'", {
  x <- matrix(rnorm(20), 5)
  expect_error(pair_sums(x, rep(1, 9)), "'w' must have 10 rows")
  expect_error(pair_sums(x, diag(5)), "as.dist")
  expect_error(pair_sums(x, dist(1:6)), "'w' is a dist object of 6")
  expect_error(pair_sums(x, c(rep(1, 9), NA)), "'w' holds NA")
  expect_error(pair_sums(x, c(rep(1, 9), Inf)), "'w' holds NA")
  expect_error(pair_sums(x, letters[1:10]), "'w' must be a numeric")
  x[2, 3] <- NA
  s <- pair_sums(x, rep(1, 10))
  expect_identical(is.nan(s) | is.na(s), c(FALSE, FALSE, TRUE, FALSE))
})
