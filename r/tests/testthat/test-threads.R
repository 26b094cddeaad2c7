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
  result <- interrupt_child(job, started, settle = 0.2)
  expect_identical(result$outcome, "interrupted")
  expect_true(result$again)
})

test_that("a threaded call whose threads cannot all start runs on those that do", {
  skip_if_no_fork()
  skip_if(!nzchar(Sys.which("prlimit")) || !file.exists("/proc/self/statm"),
          "needs Linux's prlimit to cap a child's address space")
  # A fresh R process (no engine threads yet) waits while its address space
  # is capped a little above what it and the result need: room for a few
  # thread stacks, not for seven.
  x <- matrix(rnorm(300 * 200), 300)
  want <- pairwise(x, threads = 1)
  folder <- tempfile()
  dir.create(folder)
  saveRDS(x, file.path(folder, "x.rds"))
  script <- file.path(folder, "child.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tolvek)",
    sprintf("x <- readRDS('%s')", file.path(folder, "x.rds")),
    sprintf("cat(Sys.getpid(), file = '%s')", file.path(folder, "pid")),
    sprintf("while (!file.exists('%s')) Sys.sleep(0.01)", file.path(folder, "go")),
    sprintf("saveRDS(pairwise(x, threads = 8), '%s')", file.path(folder, "d.rds"))), script)
  child <- parallel::mcparallel(system2(file.path(R.home("bin"), "Rscript"), script))
  waited <- 0
  while (!file.exists(file.path(folder, "pid")) && waited < 3000) {
    Sys.sleep(0.01)
    waited <- waited + 1
  }
  Sys.sleep(0.3)
  pid <- scan(file.path(folder, "pid"), quiet = TRUE)
  pages <- as.numeric(strsplit(readLines(sprintf("/proc/%d/statm", pid)), " ")[[1]][1])
  cap <- pages * 4096 + as.numeric(object.size(want)) + 40 * 2^20
  expect_identical(system2("prlimit", c(paste0("--pid=", pid),
                                        paste0("--as=", format(cap, scientific = FALSE)))), 0L)
  file.create(file.path(folder, "go"))
  expect_identical(parallel::mccollect(child, timeout = 120)[[1]], 0L)
  expect_identical(readRDS(file.path(folder, "d.rds")), want)
})
