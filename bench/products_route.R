# SPDX-License-Identifier: MIT
# The products' weighted pair sums in R, side by side in one process:
# pair_sums(x, w, "mult", threads = 1) against the route through crossprod,
# products_through_blas(x, w) of bench/products_blas.R (the study, sourced
# from beside this script; not part of the package), on the BLAS R loaded
# (select it with R_LD_LIBRARY_PATH, docs/routes.md; OPENBLAS_NUM_THREADS=1
# for one core).
# Every round times each item once, in a fresh random order; medians of the
# per-round ratios, and best over best, with a core probe beside.
#
#   OPENBLAS_NUM_THREADS=1 Rscript bench/products_route.R [rounds]
library(tolvek)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
source(file.path(dirname(normalizePath(script)), "products_blas.R"))
arguments <- as.numeric(commandArgs(trailingOnly = TRUE))
rounds <- if (length(arguments)) {
  arguments[1]
} else {
  as.numeric(Sys.getenv("TOLVEK_BENCH_ROUNDS", "7"))
}
probe <- function() {
  chain <- 0L
  elapsed <- system.time(for (step in 1:2000000) chain <- chain + 1L)[["elapsed"]]
  2000000 / elapsed / 1e9
}
single <- function(v) readBin(writeBin(as.double(v), raw(), size = 4), "double", size = 4,
                              n = length(v))
cat(sprintf("BLAS %s (%s); %d rounds\n", blas_kind(), extSoftVersion()[["BLAS"]],
            rounds))
for (m in c(1, 16)) for (p in c(64, 256, 1024)) for (n in c(200, 500, 1000, 2000)) {
  set.seed(n + p + m)
  x <- matrix(single(rnorm(n * p)), n)
  w <- matrix(rnorm(n * (n - 1) / 2 * m), ncol = m)
  items <- list(fused = function() pair_sums(x, w, "mult", threads = 1),
                blas = function() products_through_blas(x, w))
  for (item in items) item()
  seconds <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, names(items)))
  for (round in seq_len(rounds)) {
    for (name in sample(names(items))) {
      started <- proc.time()[["elapsed"]]
      items[[name]]()
      seconds[round, name] <- proc.time()[["elapsed"]] - started
    }
  }
  ratios <- seconds[, "fused"] / seconds[, "blas"]
  cat(sprintf(paste("n = %d, p = %d, m = %d: blas vs fused speed ratio median %.2f, best/best",
                    "%.2f; median %.1f ms against %.1f ms [core probe %.3f R additions/ns]\n"),
              n, p, m, median(ratios), min(seconds[, "fused"]) / min(seconds[, "blas"]),
              1e3 * median(seconds[, "blas"]), 1e3 * median(seconds[, "fused"]), probe()))
}
