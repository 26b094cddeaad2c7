# SPDX-License-Identifier: MIT
# Pair sums under permutations of the rows: each slice against the sums of
# the permuted rows, the seed's draws reproducible, bad permutations named,
# and an interrupted threaded permuted call.

test_that("each permutation's slice is the pair sums of the permuted rows", {
  set.seed(5)
  cases <- list(list(n = 2, p = 1, m = 1, count = 2), list(n = 3, p = 4, m = 3, count = 4),
                list(n = 40, p = 19, m = 2, count = 6), list(n = 150, p = 35, m = 1, count = 5))
  for (case in cases) {
    x <- matrix(rnorm(case$n * case$p, 1000, 100), case$n)
    pairs <- case$n * (case$n - 1) / 2
    w <- matrix(rnorm(pairs * case$m), pairs)
    rows <- rbind(seq_len(case$n), t(replicate(case$count - 1, sample.int(case$n))))
    for (op in c("dist", "mult")) {
      got <- pair_sums(x, w, op, threads = 1, permutations = rows)
      expect_equal(dim(got), c(case$count, case$p, case$m))
      for (r in seq_len(case$count)) {
        terms <- pairwise(x[rows[r, ], , drop = FALSE], op)
        want <- crossprod(terms, w)
        scale <- crossprod(abs(terms), abs(w))
        expect_true(all(abs(got[r, , ] - want) <= 1e-7 * scale),
                    info = paste(case$n, op, "permutation", r))
      }
      plain <- pair_sums(x, w, op, threads = 1)
      expect_identical(unname(got[1, , ]), unname(drop(plain)))
      expect_identical(pair_sums(x, w, op, threads = 3, permutations = rows), got)
    }
  }
})

test_that("a vector w gives an R x p matrix named like x's columns", {
  x <- as.matrix(iris[1:30, 1:4])
  w <- dist(iris[1:30, 5] == "setosa")
  got <- pair_sums(x, w, permutations = 7, seed = 3)
  expect_identical(dim(got), c(7L, 4L))
  expect_identical(dimnames(got), list(NULL, colnames(x)))
  m <- pair_sums(x, cbind(a = as.vector(w), b = 1), permutations = 7, seed = 3)
  expect_identical(dimnames(m), list(NULL, colnames(x), c("a", "b")))
  expect_identical(unname(m[, , 1]), unname(got))
})

test_that("a count drawn from a seed is reproducible and leaves the session's stream", {
  x <- matrix(rnorm(30 * 6), 30)
  w <- rnorm(435)
  set.seed(11)
  before <- .Random.seed
  drawn <- pair_sums(x, w, permutations = 5, seed = 17)
  expect_identical(.Random.seed, before)
  expect_identical(pair_sums(x, w, permutations = 5, seed = 17), drawn)
  set.seed(17)
  rows <- t(replicate(5, sample.int(30)))
  expect_identical(pair_sums(x, w, permutations = rows), drawn)
  expect_false(identical(pair_sums(x, w, permutations = 5, seed = 18), drawn))
})

test_that("bad permutations and a seed without a count are errors naming them", {
  x <- matrix(rnorm(15), 5)
  w <- rep(1, 10)
  expect_error(pair_sums(x, w, permutations = rbind(c(1, 2, 3, 4, 4))), "'permutations' row 1")
  expect_error(pair_sums(x, w, permutations = rbind(c(1, 2, 3, 4, 6))), "'permutations'")
  expect_error(pair_sums(x, w, permutations = matrix(1L, 2, 4)), "'permutations' must be a count")
  expect_error(pair_sums(x, w, permutations = 0), "'permutations'")
  expect_error(pair_sums(x, w, permutations = rbind(1:5), seed = 1), "'seed'")
  expect_error(pair_sums(x, w, seed = 1), "'seed'")
})

test_that("an interrupted threaded permuted call stops, and the next call runs", {
  skip_on_os("windows")
  skip_if_not(capabilities("fifo"), "no fork here")
  x <- matrix(rnorm(400 * 4000), 400)
  w <- rnorm(79800)
  small <- pair_sums(x[1:50, 1:40], w[1:1225], threads = 1, permutations = 9, seed = 2)
  started <- tempfile()
  job <- parallel::mcparallel({
    file.create(started)
    outcome <- tryCatch({
      for (k in 1:20) pair_sums(x, w, threads = 4, permutations = 64, seed = k)
      "completed"
    }, interrupt = function(e) "interrupted")
    again <- pair_sums(x[1:50, 1:40], w[1:1225], threads = 4, permutations = 9, seed = 2)
    list(outcome = outcome, again = identical(again, small))
  })
  result <- interrupt_child(job, started, settle = 0.2)
  expect_identical(result$outcome, "interrupted")
  expect_true(result$again)
})
