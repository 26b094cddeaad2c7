# SPDX-License-Identifier: MIT
# Per-feature time of tolvek's dcor and mantel tests beside energy::dcov.test
# and vegan::mantel, 999 permutations, side by side in one R process:
# interleaved rounds, per-round ratios of the peers' per-feature time to
# tolvek's, their median. tolvek runs on one thread over many features (its
# permutations are shared by all of them), each peer on a few features.
#   Rscript bench/stats_speed.R [rounds] [rows] [features] [peer features]
# Run it on one quiet core (taskset -c CORE). energy and vegan mask
# tolvek's dcor and mantel once attached, hence tolvek::.
suppressMessages({
  library(tolvek)
  library(energy)
  library(vegan)
})
arguments <- as.numeric(commandArgs(trailingOnly = TRUE))
setting <- function(k, default) if (length(arguments) >= k) arguments[k] else default
rounds <- setting(1, 5)
n <- setting(2, 500)
p <- setting(3, 64)
peer_features <- setting(4, 3)
set.seed(1)
x <- matrix(rnorm(n * p), n)
y <- rnorm(n)
w <- dist(y)

seconds <- function(expression) {
  started <- proc.time()[["elapsed"]]
  force(expression)
  proc.time()[["elapsed"]] - started
}

times <- list()
for (round in seq_len(rounds)) {
  ours_dcor <- seconds(tolvek::dcor(x, y, permutations = 999, seed = round, threads = 1)) / p
  peer_dcor <- seconds(for (k in seq_len(peer_features)) dcov.test(x[, k], y, R = 999)) /
    peer_features
  ours_mantel <- seconds(tolvek::mantel(x, w, permutations = 999, seed = round, threads = 1)) / p
  peer_mantel <- seconds(for (k in seq_len(peer_features)) {
    vegan::mantel(dist(x[, k]), w, permutations = 999)
  }) / peer_features
  times[[round]] <- c(ours_dcor = ours_dcor, peer_dcor = peer_dcor, ours_mantel = ours_mantel,
                      peer_mantel = peer_mantel)
}
times <- do.call(rbind, times)
report <- function(test, ours, peer) {
  ratio <- times[, peer] / times[, ours]
  cat(sprintf("%s, %d rows, 999 permutations: tolvek %.2f ms per feature (%d features), peer %.1f ms per feature (%d features); ratio median %.1f (range %.1f-%.1f, %d rounds)\n",
              test, n, 1000 * median(times[, ours]), p, 1000 * median(times[, peer]),
              peer_features, median(ratio), min(ratio), max(ratio), rounds))
}
report("dcor vs energy::dcov.test", "ours_dcor", "peer_dcor")
report("mantel vs vegan::mantel", "ours_mantel", "peer_mantel")
