\name{mantel}
\alias{mantel}
\title{Mantel test of each feature's distances against a distance matrix}
\description{
  For every column \eqn{k} of \code{x}, Mantel's statistic: the Pearson
  correlation, over the pairs of rows, of the feature's distances
  \eqn{|x_{ik} - x_{jk}|}{|x_ik - x_jk|} with a given distance matrix
  \code{w}, as \code{vegan::mantel} computes it by default, with its
  one-sided permutation p-value.
}
\usage{
mantel(x, w, permutations = 999, seed = NULL, threads = NULL)
}
\arguments{
  \item{x}{as for \code{\link{pairwise}}: a numeric matrix, a numeric
    vector (one feature), or a data frame whose columns are all numeric;
    at least 3 rows.}
  \item{w}{a \code{dist} object of \code{nrow(x)} observations, a vector
    of \eqn{n(n-1)/2} values in \code{dist()}'s pair order, or a square
    symmetric matrix with a zero diagonal; finite and not constant.}
  \item{permutations}{a count \eqn{R \ge 1}{R >= 1} of permutations, drawn
    as \eqn{R} successive \code{sample.int(n)}, or an
    \eqn{R \times n}{R x n} matrix of 1-based rows, each a permutation.
    Permutation \eqn{r} gives the statistic of \code{x[P[r, ], ]}, what
    \code{vegan::mantel(dist(x[, k]), w, permutations = P)} computes.}
  \item{seed}{as for \code{\link{dcor}}.}
  \item{threads}{as for \code{\link{pair_sums}}.}
}
\details{
  Over the \eqn{N = n(n-1)/2} pairs, with \eqn{d} the feature's distances,
  \deqn{r = \frac{\sum d w - N \bar d \bar w}{\sqrt{\sum (d - \bar d)^2 \sum (w - \bar w)^2}}.}{r = (sum d w - N mean(d) mean(w)) / sqrt(sum (d - mean(d))^2 sum (w - mean(w))^2).}
  The first sum is one \code{\link{pair_sums}} call (and one per
  permutation); the sums of \eqn{d} and \eqn{d^2} come from the sorted
  column. The p-value is \eqn{(1 + \#\{r_\pi \ge r\}) / (R + 1)}{(1 + #{r_perm >= r}) / (R + 1)}.
  \code{x} is rounded to single precision as \code{\link{pairwise}} rounds
  it. A feature holding \code{NA}, \code{NaN} or an infinity, or constant,
  gets \code{NaN}.
}
\value{
  A data frame with one row per column of \code{x} (row names its column
  names) and columns \code{statistic} (Mantel's r) and \code{p.value}.
}
\seealso{\code{\link{dcor}}, \code{\link{pair_sums}}}
\examples{
x <- USArrests[2:4]
mantel(x, dist(USArrests$Murder), permutations = 99, seed = 1)
}
