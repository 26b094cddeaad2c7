# SPDX-License-Identifier: MIT
# The R package side by side in one process: pairwise() on one thread and
# on the default threads, against numeric() of the result's length (R's own
# cost of a vector that size: allocating and zeroing it), dist(x,
# "manhattan") (the summed distances only) and tcrossprod(x) (the summed
# products only). Every round times each item once, in a fresh random
# order; medians of the per-round ratios to pairwise() on one thread, and
# best over best. Beside them, a probe of the core: a chain of additions,
# which a co-tenant on the core slows and memory-bound work does not. Then
# the peak memory of one call against the size of its result.
#
#   Rscript bench/r_speed.R [n p rounds]
library(tolvek)
arguments <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(arguments) >= 2) arguments[1] else 1000
p <- if (length(arguments) >= 2) arguments[2] else 100
rounds <- if (length(arguments) >= 3) arguments[3] else as.numeric(Sys.getenv("TOLVEK_BENCH_ROUNDS", "9"))
set.seed(1)
x <- matrix(rnorm(n * p), n)
length_of_result <- n * (n - 1) / 2 * p
probe <- function() {
  chain <- 0L
  elapsed <- system.time(for (step in 1:2000000) chain <- chain + 1L)[["elapsed"]]
  2000000 / elapsed / 1e9
}
items <- list(
  "pairwise, 1 thread" = function() pairwise(x, "dist", threads = 1),
  "pairwise, default threads" = function() pairwise(x, "dist"),
  "numeric() of its length" = function() numeric(length_of_result),
  "pairwise mult, 1 thread" = function() pairwise(x, "mult", threads = 1),
  "dist(manhattan)" = function() dist(x, "manhattan"),
  "tcrossprod" = function() tcrossprod(x)
)
seconds <- matrix(NA_real_, rounds, length(items), dimnames = list(NULL, names(items)))
for (round in seq_len(rounds)) {
  for (name in sample(names(items))) {
    seconds[round, name] <- system.time(items[[name]]())[["elapsed"]]
  }
}
cat(sprintf("n = %d, p = %d, layer %s, %d rounds [core probe %.3f R additions/ns]\n", n, p,
            layer(), rounds, probe()))
base <- seconds[, "pairwise, 1 thread"]
for (name in names(items)) {
  cat(sprintf("  %-26s median %7.1f ms; time ratio to pairwise on 1 thread: median %.2f, best/best %.2f\n",
              name, 1e3 * median(seconds[, name]), median(seconds[, name] / base),
              min(seconds[, name]) / min(base)))
}
ratio <- seconds[, "pairwise, default threads"] / seconds[, "numeric() of its length"]
cat(sprintf("  pairwise (default threads) against numeric() of its length: time ratio median %.2f, best/best %.2f\n",
            median(ratio), min(seconds[, "pairwise, default threads"]) /
              min(seconds[, "numeric() of its length"])))
invisible(gc(reset = TRUE))
before <- gc()[2, 2]
d <- pairwise(x, "dist", threads = 1)
peak <- gc()[2, 6] - before
result <- as.numeric(object.size(d)) / 2^20
cat(sprintf("  peak memory of one call: %.1f MiB for a result of %.1f MiB (%.3fx)\n",
            peak, result, peak / result))
