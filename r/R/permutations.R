# SPDX-License-Identifier: MIT

# The permutations a call is given, as an R x n integer matrix of 0-based
# rows (the engine's form), each row one permutation of the n rows of x.
# `permutations` is a count R >= 1, drawn as R successive sample.int(n)
# after set.seed(seed) when a seed is given (the session's random stream
# is put back as it was), from the session's stream otherwise; or an
# R x n matrix of 1-based rows, each row a permutation (checked: whole
# numbers in range, none repeated).
permutation_rows <- function(permutations, n, seed = NULL) {
  if (!is.matrix(permutations)) {
    check_whole(permutations, "permutations", 1)
    if (!is.null(seed)) {
      check_whole(seed, "seed", -.Machine$integer.max, .Machine$integer.max)
      had_stream <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
      if (had_stream) {
        stream <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
        on.exit(assign(".Random.seed", stream, envir = globalenv()), add = TRUE)
      } else {
        on.exit(rm(".Random.seed", envir = globalenv()), add = TRUE)
      }
      set.seed(seed)
    }
    rows <- matrix(0L, permutations, n)
    for (r in seq_len(permutations)) {
      rows[r, ] <- sample.int(n) - 1L
    }
    return(rows)
  }
  if (!is.null(seed)) {
    stop("'seed' draws the permutations of a count; it cannot go with given 'permutations'",
         call. = FALSE)
  }
  if (ncol(permutations) != n || nrow(permutations) < 1) {
    stop("'permutations' must be a count or a matrix of at least one row of ", n,
         " columns, one permutation of the rows of 'x' per row, not ", nrow(permutations),
         " x ", ncol(permutations), call. = FALSE)
  }
  check_wholes(permutations, "permutations", 1, n)
  sorted <- t(apply(permutations, 1, sort))
  if (n == 1) sorted <- t(sorted)
  repeated <- which(rowSums(sorted != matrix(seq_len(n), nrow(permutations), n, byrow = TRUE)) > 0)
  if (length(repeated) > 0) {
    stop("'permutations' row ", repeated[1], " repeats a row of 'x': each row must hold every ",
         "row from 1 to ", n, " once", call. = FALSE)
  }
  storage.mode(permutations) <- "integer"
  dimnames(permutations) <- NULL
  permutations - 1L
}
