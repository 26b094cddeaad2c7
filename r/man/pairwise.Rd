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
pairwise(x, op = c("dist", "mult"), threads = NULL, shift = NULL)
}
\arguments{
  \item{x}{a numeric matrix, a numeric vector (one feature), or a data frame
    whose columns are all numeric; at most 65536 rows.}
  \item{op}{\code{"dist"} or \code{"mult"} (or a unique abbreviation of
    one); anything else is an error naming \code{op}.}
  \item{threads}{\code{NULL} (the default: one thread per 4 MiB of result,
    at most the cores OpenMP may use) or one whole number of threads, each
    computing its own blocks of whole features; more than the blocks or the
    cores are not started. Every thread count gives the same result.}
  \item{shift}{\code{NULL} (the default), \code{"midpoint"},
    \code{"median"} or one finite number per column, for \code{op = "dist"}
    only: that value of each column is subtracted in double precision,
    whatever the type of \code{x}, before the rounding to single precision
    (see Details). \code{NA}, \code{NaN} and infinities are errors naming
    \code{shift}.}
}
\details{
  By default every value of \code{x} is rounded to single precision as it
  is, and each result is one single-precision operation on two of them: a
  pair's values depend on its two rows alone, and equal those of
  \code{x} rounded first.

  Data with a large common offset (values near \eqn{10^{9}} that differ in
  their last digits) lose their differences in that rounding. With
  \code{shift}, each column less its reference is rounded instead:
  \eqn{|x_i - x_j|} does not change, and the error then scales with the
  values' distance from the reference, not with their magnitude.
  \code{"midpoint"} (the middle of the column's smallest and largest value)
  makes the largest distance smallest, but one outlier moves it and spoils
  the rest of the column; \code{"median"} (the lower middle value) is not
  moved by outliers; a number per column is used as given. Values beyond
  single precision's range, \code{NA}, \code{NaN} and infinities take no
  part in choosing the reference. For data near zero or spread over many
  magnitudes, plain rounding is the better choice. Products change with a
  shift, so \code{"mult"} takes none.

  \code{NA} and \code{NaN} become \code{NaN} in every result they enter:
  unlike \code{dist()}, which leaves missing features out of a distance and
  scales the rest up, the feature's result is \code{NaN} and the row sum is
  too. Infinities follow IEEE arithmetic (\code{Inf - Inf} is \code{NaN}).
  A finite value beyond single precision's range, or a finite value less
  its shift that lies beyond it, becomes \code{Inf} (or \code{-Inf}) with
  one warning that counts them. For integer and logical \code{x} the
  difference is exact in double precision, so only a shift beyond about
  \eqn{3.4 \times 10^{38}}{3.4e38} takes it there: \code{pairwise(c(1L, 2L),
  shift = 1e300)} holds \code{-Inf - -Inf}, \code{NaN}, and warns of two
  values.

  Where only the summed distances are wanted, \code{dist()} needs no
  per-feature output at all and is the better tool.

  The work is done in blocks of features, read from \code{x} where it is
  and written straight into the result, so memory beyond the result stays
  small; a long call stops within about one block of an interrupt.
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
# Offset data: the shift keeps the differences plain rounding loses.
y <- 1e9 + c(0.25, -7.5, 3, 9.75)
pairwise(y)                      # multiples of 64
pairwise(y, shift = "median")    # the exact differences
}
