\name{pair_sums}
\alias{pair_sums}
\title{Per-feature weighted sums of the pair terms}
\description{
  For every column \eqn{k} of \code{x} and every column \eqn{c} of weights,
  \eqn{S_{kc} = \sum_{i<j} t_k(i, j)\, w_{(i,j),c}}{S[k, c] = sum over i < j
  of t_k(i, j) * w[(i, j), c]}, with \eqn{t_k(i, j)} the single-precision
  term \code{\link{pairwise}} gives: \code{crossprod(pairwise(x, op), w)}
  without the \eqn{n(n-1)/2 \times p}{n(n-1)/2 x p} matrix of terms.
}
\usage{
pair_sums(x, w, op = c("dist", "mult"), threads = NULL, shift = NULL,
          permutations = NULL, seed = NULL)
}
\arguments{
  \item{x}{as for \code{\link{pairwise}}: a numeric matrix, a numeric
    vector (one feature), or a data frame whose columns are all numeric.}
  \item{w}{one weight per pair of rows of \code{x}, in \code{dist()}'s pair
    order: a \code{dist} object of \code{nrow(x)} observations, a numeric
    vector of \eqn{n(n-1)/2} weights, or a numeric matrix with
    \eqn{n(n-1)/2} rows and one column per set of weights. \code{NA},
    \code{NaN} and infinities are errors naming \code{w}. A square matrix
    of pair values is refused: pass \code{as.dist(w)}.}
  \item{op}{\code{"dist"} or \code{"mult"}, as for \code{\link{pairwise}}.}
  \item{threads}{\code{NULL} (the default: one thread per \eqn{2^{23}}
    products, at most one per block of features and the cores) or one whole
    number of threads, each summing its own blocks of whole features. Every
    thread count gives the same result.}
  \item{shift}{as for \code{\link{pairwise}} (\code{op = "dist"} only).}
  \item{permutations}{\code{NULL}, or the sums for permutations of the rows
    of \code{x}: a matrix of \eqn{R} rows and \code{nrow(x)} columns, each
    row one permutation of \code{1:nrow(x)}, or a count \eqn{R} drawn as
    \eqn{R} successive \code{sample.int(nrow(x))}. Slice \code{r} of the
    result is \code{pair_sums(x[P[r, ], ], w)}, the same terms added in
    another order (the identity gives the result without permutations
    exactly), computed without a copy of \code{x} or \code{w} per
    permutation.}
  \item{seed}{with a count of \code{permutations}: \code{set.seed(seed)}
    before they are drawn, the session's random stream put back afterwards;
    \code{NULL} draws from the session's stream.}
}
\details{
  Each term is multiplied by its weight in double precision and the
  products are summed in double precision in one fixed order, so every
  thread count and layer gives the same result; each sum is within
  \eqn{10^{-7}}{1e-7} times the sum of the absolute products of the exact
  sum of the same terms. Memory beyond \code{x}, \code{w} and the result is
  a buffer per thread. A column of \code{x} holding \code{NA} or
  \code{NaN} sums to \code{NaN}, and no other does.
}
\value{
  With a vector or \code{dist} object \code{w}, a numeric vector with one
  sum per column of \code{x}, named like them; with a matrix \code{w}, a
  \eqn{p \times m}{p x m} matrix, its rows named like the columns of
  \code{x} and its columns like those of \code{w}. With
  \code{permutations}, an \eqn{R \times p}{R x p} matrix or an
  \eqn{R \times p \times m}{R x p x m} array, named the same way after its
  first dimension. Zeros when \code{x} has fewer than two rows.
}
\seealso{\code{\link{pairwise}}, \code{\link{pair_index}}}
\examples{
x <- as.matrix(iris[1:20, 1:4])
w <- dist(iris[1:20, 5] == "setosa")     # a distance of a response
s <- pair_sums(x, w)
all.equal(s, colSums(pairwise(x) * as.vector(w)))
pair_sums(x, cbind(a = 1, b = as.vector(dist(1:20))), "mult")
# A permutation test per feature: same species against different ones
y <- as.matrix(iris[c(1:10, 51:60), 1:4])
contrast <- as.vector(dist(rep(1:2, each = 10))) - 0.5
observed <- pair_sums(y, contrast)
null <- pair_sums(y, contrast, permutations = 99, seed = 1)   # 99 x 4
(colSums(abs(null) >= rep(abs(observed), each = 99)) + 1) / 100
}
