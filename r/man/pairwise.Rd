\name{pairwise}
\alias{pairwise}
\title{Per-feature absolute differences or products of every pair of rows}
\description{
  For every pair of rows \eqn{i < j} of \code{x}, in the order \code{dist()}
  lists them ((1,2), (1,3), \ldots, (1,n), (2,3), \ldots), computes for each
  column \eqn{k} the absolute difference \eqn{|x_{ik} - x_{jk}|}
  (\code{op = "dist"}) or the product \eqn{x_{ik} x_{jk}} (\code{op = "mult"})
  in single precision.
}
\usage{
pairwise(x, op = c("dist", "mult"), threads = NULL)
}
\arguments{
  \item{x}{a numeric matrix, a numeric vector (one feature), or a data frame
    whose columns are all numeric; at most 65536 rows.}
  \item{op}{\code{"dist"} or \code{"mult"}.}
  \item{threads}{\code{NULL} (the default: one thread for results under 8
    MiB, otherwise the cores OpenMP may use) or a number of threads, each
    computing its own blocks of whole features. Every thread count gives
    the same result.}
}
\details{
  For \code{op = "mult"} the values of \code{x} are rounded to single
  precision and each result is one single-precision product of two of them.
  For \code{op = "dist"} each column is first shifted, in double precision,
  by the midpoint of its finite values: the differences do not change, but
  the rounding to single precision then loses only what the column's spread
  cannot hold, not what its magnitude cannot (values near \eqn{10^{13}}
  differing in their last digits keep their differences). Products change
  with a shift, so \code{"mult"} of data with a large common offset keeps
  single precision's relative error of the values themselves.

  \code{NA} and \code{NaN} become \code{NaN} in every result they enter:
  unlike \code{dist()}, which leaves missing features out of a distance and
  scales the rest up, the feature's result is \code{NaN} and the row sum is
  too. Infinities follow IEEE arithmetic (\code{Inf - Inf} is \code{NaN}).
  A finite value beyond single precision's range becomes \code{Inf} (or
  \code{-Inf}) with a warning.

  Where only the summed distances are wanted, \code{dist()} needs no
  per-feature output at all and is the better tool.

  The work is done in blocks of features, each written straight into the
  result, so memory beyond the result stays small; a long call can be
  interrupted between blocks.
}
\value{
  A numeric matrix with \eqn{n(n-1)/2} rows, one per pair (see
  \code{\link{pair_index}}), and one column per column of \code{x}, named
  like them; 0 rows when \code{x} has fewer than two.
}
\seealso{\code{\link{pair_index}}, \code{\link{layer}}}
\examples{
x <- as.matrix(iris[1:10, 1:4])
d <- pairwise(x, "dist")
all.equal(rowSums(d), as.vector(dist(x, "manhattan")), tolerance = 1e-6)
m <- pairwise(x, "mult")
g <- tcrossprod(x)
all.equal(rowSums(m), g[lower.tri(g)], tolerance = 1e-6)
}
