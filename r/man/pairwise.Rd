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
pairwise(x, op = c("dist", "mult"))
}
\arguments{
  \item{x}{a numeric matrix, or a data frame whose columns are all numeric;
    at most 65536 rows.}
  \item{op}{\code{"dist"} or \code{"mult"}.}
}
\details{
  The values of \code{x} are rounded to single precision, and each result is
  one single-precision operation on two of them. \code{NA} and \code{NaN}
  become \code{NaN} in every result they enter; infinities follow IEEE
  arithmetic (\code{Inf - Inf} is \code{NaN}).
}
\value{
  A numeric matrix with \eqn{n(n-1)/2} rows, one per pair, and one column
  per column of \code{x}, named like them; 0 rows when \code{x} has fewer
  than two.
}
\examples{
x <- as.matrix(iris[1:10, 1:4])
d <- pairwise(x, "dist")
all.equal(rowSums(d), as.vector(dist(x, "manhattan")), tolerance = 1e-6)
m <- pairwise(x, "mult")
g <- tcrossprod(x)
all.equal(rowSums(m), g[lower.tri(g)], tolerance = 1e-6)
}
