\name{layer}
\alias{layer}
\title{The instruction-set layer the package runs}
\description{
  The name of the build of the kernels \code{pairwise()} calls: on x86-64
  the package carries an SSE2 and an AVX2 build and picks AVX2 when it
  loads on a CPU (and an operating system) that runs it. The environment
  variable \code{TOLVEK_ISA} (\code{"sse2"} or \code{"avx2"}, in any case
  and with surrounding spaces, as the Python package reads it;
  \code{"auto"} or empty for the default), set before the package loads,
  names the layer instead, and loading fails with a message when this CPU
  cannot run it. The AVX2 build is made with GCC; a package built with
  another compiler carries the baseline layer alone.
}
\usage{
layer()
}
\value{A string: \code{"sse2"}, \code{"avx2"}, \code{"neon"} or \code{"portable"}.}
\examples{
layer()
}
