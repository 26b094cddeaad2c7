# SPDX-License-Identifier: MIT
# Rounds doubles to the nearest single, as the library sees them.
to_single <- function(v) {
  readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4, n = length(v))
}

# The pairs (i, j), i < j, in dist()'s order.
pair_index <- function(n) {
  which(lower.tri(matrix(0, n, n)), arr.ind = TRUE)[, c(2, 1), drop = FALSE]
}

# The single-precision reference: operands rounded to single, the operation
# in double (exact for a product of two singles, and rounded once more to
# single it gives the correctly rounded single result for a difference too),
# then rounded to single.
reference <- function(x, op) {
  xs <- matrix(to_single(x), nrow = nrow(x))
  ij <- pair_index(nrow(x))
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
  expect_error(pairwise(1:5), "'x' must be a numeric matrix")
  expect_error(pairwise(matrix(numeric(0), 3, 0)), "'x' has no columns")
  expect_error(pairwise(iris[0]), "'x' has no columns")
  expect_error(pairwise(matrix(0, 65537, 1)), "'x' has 65537 rows")
  expect_error(pairwise(matrix(1, 2, 2), "sum"), "'arg' should be one of")
})

test_that("the entry points are registered for .C", {
  x <- as.single(c(1, 4, 9, -2, -8, 0.5))
  out <- .C(tolvek:::C_distfun_, x = x, n = 3L, p = 2L, ldd = 3L, d = single(6))
  expect_identical(as.vector(out$d), c(3, 8, 5, 6, 2.5, 8.5))
})
