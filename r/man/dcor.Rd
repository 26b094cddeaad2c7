\name{dcor}
\alias{dcor}
\title{Distance covariance and correlation of each feature with a response}
\description{
  For every column \eqn{k} of \code{x}, the distance covariance and
  distance correlation (the V-statistics of Szekely, Rizzo and Bakirov,
  2007, as \code{energy::dcov} and \code{energy::dcor} report them) of the
  feature against one response, and optionally the permutation test of
  independence on \eqn{n \cdot dCov^2}{n dCov^2}, as
  \code{energy::dcov.test} defines it.
}
\usage{
dcor(x, y = NULL, dist = NULL, permutations = 0, seed = NULL, threads = NULL)
}
\arguments{
  \item{x}{as for \code{\link{pairwise}}: a numeric matrix, a numeric
    vector (one feature), or a data frame whose columns are all numeric;
    at least 2 rows.}
  \item{y}{the response: a numeric vector of \code{nrow(x)} values
    (distances \eqn{|y_i - y_j|}), a numeric matrix or data frame with
    \code{nrow(x)} rows (Euclidean distances between its rows), or a
    \code{dist} object of its distances. \code{NA}, \code{NaN} and
    infinities are errors naming \code{y}.}
  \item{dist}{or the response's distances: a \code{dist} object, a vector
    of \eqn{n(n-1)/2} values in \code{dist()}'s pair order, or a square
    symmetric matrix with a zero diagonal. Give exactly one of \code{y}
    and \code{dist}.}
  \item{permutations}{\code{0} (the default) for no test; a count \eqn{R}
    of permutations, drawn as \eqn{R} successive \code{sample.int(n)}; or
    an \eqn{R \times n}{R x n} matrix of 1-based rows, each a permutation.
    Permutation \eqn{r} gives the statistic of \code{x[P[r, ], ]} against
    the response (the same as reordering the response by the inverse).}
  \item{seed}{with a count of permutations: \code{set.seed(seed)} before
    they are drawn, the session's random stream put back as it was after.
    Without it they come from the session's stream.}
  \item{threads}{as for \code{\link{pair_sums}}.}
}
\details{
  With \eqn{a_{ij} = |x_{ik} - x_{jk}|}{a_ij = |x_ik - x_jk|}, \eqn{b_{ij}}{b_ij}
  the response's distances and \eqn{A}, \eqn{B} their double-centred
  \eqn{n \times n}{n x n} matrices,
  \deqn{dCov^2 = \frac{1}{n^2}\sum_{i,j} A_{ij} B_{ij} = \frac{2}{n^2}\sum_{i<j} a_{ij} B_{ij},}{dCov^2 = (1/n^2) sum_ij A_ij B_ij = (2/n^2) sum_{i<j} a_ij B_ij,}
  \deqn{dCor = \sqrt{dCov^2 / \sqrt{dVar^2(x)\, dVar^2(y)}}}{dCor = sqrt(dCov^2 / sqrt(dVar^2(x) dVar^2(y)))}
  (0 when either distance variance is 0). The first sum is one
  \code{\link{pair_sums}} call (with the permutations as its
  \code{permutations});
  \eqn{dVar^2(x)} comes from the sorted column, in double precision of the
  single-precision values. The terms are those of \code{pairwise(x)}:
  \code{x} is rounded to single precision first, the response is not.
  The p-value is \eqn{(1 + \#\{T_\pi \ge T\}) / (R + 1)}{(1 + #{T_perm >= T}) / (R + 1)}.
  A feature holding \code{NA}, \code{NaN} or an infinity (a value beyond
  single precision's range included) gets \code{NaN} in every column, and
  no other feature does.
}
\value{
  A data frame with one row per column of \code{x} (row names its column
  names) and columns \code{statistic} (dCor), \code{p.value} (\code{NaN}
  without permutations) and \code{dcov} (dCov).
}
\seealso{\code{\link{mantel}}, \code{\link{pair_sums}}}
\examples{
x <- iris[1:3]
dcor(x, iris$Petal.Width, permutations = 99, seed = 1)
if (requireNamespace("energy", quietly = TRUE)) {
  energy::dcor(iris$Sepal.Length, iris$Petal.Width)
}
}
