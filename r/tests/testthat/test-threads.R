# SPDX-License-Identifier: MIT
# Threaded calls in a forked child (parallel::mcparallel): the child has
# none of the parent's threads and starts its own; an interrupt stops the
# call within a block and leaves the process running.

skip_if_no_fork <- function() {
  skip_on_os("windows")
  skip_if_not(capabilities("fifo"), "no fork here")
}

test_that("a child forked after a threaded call makes threaded calls of its own", {
  skip_if_no_fork()
  x <- matrix(rnorm(300 * 900), 300)
  one <- pairwise(x, threads = 1)
  expect_identical(pairwise(x, threads = 8), one)
  job <- parallel::mcparallel(identical(pairwise(x, threads = 8), one))
  expect_identical(parallel::mccollect(job, timeout = 60)[[1]], TRUE)
})

test_that("an interrupted threaded call stops, and the next call runs", {
  skip_if_no_fork()
  x <- matrix(rnorm(200 * 6000), 200)
  one <- pairwise(x[, 1:50], threads = 1)
  started <- tempfile()
  job <- parallel::mcparallel({
    file.create(started)
    outcome <- tryCatch({
      for (k in 1:50) pairwise(x, threads = 4)
      "completed"
    }, interrupt = function(e) "interrupted")
    list(outcome = outcome, again = identical(pairwise(x[, 1:50], threads = 4), one))
  })
  waited <- 0
  while (!file.exists(started) && waited < 600) {
    Sys.sleep(0.01)
    waited <- waited + 1
  }
  Sys.sleep(0.2)
  tools::pskill(job$pid, tools::SIGINT)
  result <- parallel::mccollect(job, timeout = 120)[[1]]
  expect_identical(result$outcome, "interrupted")
  expect_true(result$again)
})
