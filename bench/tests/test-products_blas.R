# SPDX-License-Identifier: MIT
# The study of the products' sums through crossprod (bench/products_blas.R)
# against the installed package, in testthat's third edition as the
# package's own tests. testthat runs a file from its own folder.
local_edition(3)
library(tolvek)
source(file.path("..", "products_blas.R"), local = TRUE)

# Doubles rounded to the nearest single.
single_rounded <- function(v) {
  readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4, n = length(v))
}

# The single-precision products of every pair in dist() order (the exact
# double product of two singles, rounded once), and the bound's reference
# sums and scale against w.
reference_products <- function(x32, w) {
  ij <- which(lower.tri(matrix(0, nrow(x32), nrow(x32))), arr.ind = TRUE)[, c(2, 1), drop = FALSE]
  terms <- matrix(single_rounded(x32[ij[, 1], , drop = FALSE] * x32[ij[, 2], , drop = FALSE]),
                  ncol = ncol(x32))
  list(exact = crossprod(terms, w), scale = crossprod(abs(terms), abs(w)))
}

random_case <- function(n, p, m, offset = 0) {
  set.seed(n * 100 + p * 10 + m)
  x32 <- matrix(single_rounded(rnorm(n * p) + offset), n, p)
  w <- matrix(rnorm(n * (n - 1) / 2 * m), ncol = m)
  list(x32 = x32, w = w)
}

test_that("the route's sums lie within pair_sums' bound of the exact sums", {
  for (n in c(1, 2, 3, 20, 300)) for (p in c(1, 37)) for (m in c(1, 4)) for (offset in c(0, 1000)) {
    case <- random_case(n, p, m, offset)
    sums <- products_through_blas(case$x32, case$w)
    reference <- reference_products(case$x32, case$w)
    expect_equal(dim(sums), c(p, m))
    expect_true(all(abs(sums - reference$exact) <= 1e-7 * reference$scale),
                label = sprintf("n = %d, p = %d, m = %d, offset %g", n, p, m, offset))
    fused <- pair_sums(case$x32, case$w, "mult")
    expect_true(all(abs(sums - fused) <= 2e-7 * reference$scale))
  }
})

test_that("every block and stack size of the triangle gives the sums", {
  case <- random_case(301, 5, 7)
  reference <- reference_products(case$x32, case$w)
  for (sizes in list(c(1, 8), c(32, 8 * 32 * 301 * 3), c(100, 2^30), c(400, 2^30))) {
    sums <- blas_sums(case$x32, case$w, sizes[1], sizes[2])
    expect_true(all(abs(sums - reference$exact) <= 1e-7 * reference$scale), label = toString(sizes))
  }
})

test_that("a vector w gives a vector, and a vector x one feature", {
  case <- random_case(40, 1, 1)
  sums <- products_through_blas(case$x32[, 1], case$w[, 1])
  reference <- reference_products(case$x32, case$w)
  expect_length(sums, 1)
  expect_lte(abs(sums - reference$exact[1, 1]), 1e-7 * reference$scale[1, 1])
  twice <- products_through_blas(cbind(case$x32, 2 * case$x32), case$w[, 1])
  expect_identical(twice[2], 4 * twice[1])
})

test_that("features crossprod cannot match give pair_sums' values", {
  case <- random_case(60, 6, 3)
  x32 <- case$x32
  x32[6, 2] <- NaN
  x32[10, 3] <- Inf
  x32[c(4, 18), 4] <- single_rounded(2e19)   # 4e38 overflows single precision
  x32[, 5] <- single_rounded(x32[, 5] * 1e-20)  # products below the normal range
  x32[c(1, 2), 6] <- single_rounded(1.8e19)   # 3.24e38: finite in single and double
  sums <- products_through_blas(x32, case$w)
  fused <- pair_sums(x32, case$w, "mult")
  expect_identical(sums[2:5, ], fused[2:5, ], ignore_attr = TRUE)
  expect_true(all(is.nan(sums[2, ])))
  expect_false(anyNA(sums[c(1, 4, 5, 6), ]))
  reference <- reference_products(x32[, c(1, 6)], case$w)
  expect_true(all(abs(sums[c(1, 6), ] - reference$exact) <= 1e-7 * reference$scale))
  expect_error(products_through_blas(x32, case$w[-1, ]), "1770 rows")
})

test_that("the route keeps the fused pass on every BLAS", {
  shapes <- expand.grid(n = c(0, 1, 2, 50, 1000, 65536), p = c(0, 1, 8, 4096), m = c(0, 1, 16))
  for (kind in c("openblas", "reference", "unknown")) {
    routes <- mapply(products_route, shapes$n, shapes$p, shapes$m, MoreArgs = list(blas = kind))
    expect_true(all(routes == "fused"))
  }
  expect_true(blas_kind() %in% c("openblas", "reference", "unknown"))
})
