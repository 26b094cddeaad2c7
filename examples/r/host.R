# SPDX-License-Identifier: MIT
# An R host: dyn.load the library, call both entry points with .C.
#   Rscript examples/r/host.R path/to/libtolvek.so
args <- commandArgs(trailingOnly = TRUE)
path <- if (length(args) >= 1) args[1] else Sys.getenv("TOLVEK_LIBRARY", "build/src/libtolvek.so")
dyn.load(path)

# x is sent as C float (as.single), d comes back from a single() buffer;
# NAOK = TRUE lets NaN and Inf through. Results are doubles holding the
# single values, with R's Csingle attribute.
pairwise <- function(kernel, x, ldd = nrow(x) * (nrow(x) - 1) / 2) {
  x <- as.matrix(x)
  out <- .C(kernel, x = as.single(x), n = as.integer(nrow(x)), p = as.integer(ncol(x)),
            ldd = as.integer(ldd), d = single(max(ldd, 0) * ncol(x)), NAOK = TRUE)
  matrix(out$d, nrow = ldd)
}

failures <- 0
check <- function(what, ok) {
  if (!isTRUE(ok)) {
    cat("FAILED:", what, "\n")
    failures <<- failures + 1
  } else {
    cat("ok:", what, "\n")
  }
}

# The documented example: rows (1, -2), (4, -8), (9, 0.5).
x <- matrix(c(1, 4, 9, -2, -8, 0.5), nrow = 3)
check("distfun_ example", identical(as.vector(pairwise("distfun_", x)), c(3, 8, 5, 6, 2.5, 8.5)))
check("multfun_ example", identical(as.vector(pairwise("multfun_", x)), c(4, 9, 36, 16, -1, -4)))

# Row sums against R's own computations. dist() and the lower triangle of
# the symmetric tcrossprod() list the pairs in tolvek's order: (1,2), (1,3),
# ..., (2,3), ...
set.seed(11)
n <- 120
p <- 7
x <- matrix(round(rnorm(n * p), 3), nrow = n)
xs <- matrix(as.single(x), nrow = n)  # the values as the library sees them
d <- pairwise("distfun_", x)
manhattan <- as.vector(dist(xs, method = "manhattan"))
check("distfun_ row sums = dist(manhattan)",
      max(abs(rowSums(d) - manhattan) / pmax(1, manhattan)) < 1e-5)
m <- pairwise("multfun_", x)
gram <- tcrossprod(xs)
inner <- gram[lower.tri(gram)]
check("multfun_ row sums = tcrossprod",
      max(abs(rowSums(m) - inner) / pmax(1, abs(inner))) < 1e-5)
check("pair count", nrow(d) == n * (n - 1) / 2)

# NaN and infinities pass with NAOK = TRUE and come back as NaN.
y <- matrix(c(1, NaN, 3, Inf, Inf, -Inf), nrow = 3)
dy <- pairwise("distfun_", y)
my <- pairwise("multfun_", y)
check("NaN in, NaN out", all(is.nan(dy[c(1, 3), 1])) && all(is.nan(my[c(1, 3), 1])) && dy[2, 1] == 2)
check("Inf - Inf is NaN, Inf - -Inf is Inf", is.nan(dy[1, 2]) && dy[2, 2] == Inf && my[2, 2] == -Inf)

if (failures > 0) {
  quit(status = 1)
}
cat("r host: all checks passed\n")
