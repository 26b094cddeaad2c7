\name{pair_index}
\alias{pair_index}
\alias{pair_row}
\title{Pair rows and the rows of each pair}
\description{
  \code{pair_index(n)} gives, for each row of \code{pairwise()}'s result
  for \code{n} rows, the two rows \eqn{i < j} of its pair, in that order;
  \code{pair_row(i, j, n)} gives the result row of a pair.
}
\usage{
pair_index(n)
pair_row(i, j, n)
}
\arguments{
  \item{n}{the number of rows of \code{x}: one whole number from 0 to 65536.}
  \item{i, j}{row numbers, whole numbers with \eqn{1 \le i < j \le n},
    vectors of equal length. Anything else (a fraction, \code{NA}, a
    string) is refused with a message naming the argument.}
}
\value{
  \code{pair_index}: an integer matrix with columns \code{i} and \code{j} and
  \eqn{n(n-1)/2} rows. \code{pair_row}: the row numbers.
}
\examples{
pair_index(4)
pair_row(2, 4, 4)   # 5
}
