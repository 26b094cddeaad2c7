# SPDX-License-Identifier: MIT

# Largest row count whose pair count fits the library's 32-bit sizes, as
# the public header defines it.
max_rows <- function() .Call(C_tolvek_max_rows)

# TOLVEK_ISA as both packages read it: case and surrounding spaces do not
# matter, and "" or "auto" asks for the fastest layer this CPU runs.
isa_setting <- function() tolower(trimws(Sys.getenv("TOLVEK_ISA")))

.onLoad <- function(libname, pkgname) {
  # A layer TOLVEK_ISA names that the package lacks, or that this machine
  # cannot run, falls back to the automatic choice with a warning.
  chosen <- .Call(C_tolvek_choose_layer, isa_setting())
  if (nzchar(chosen[2])) {
    warning(chosen[2], call. = FALSE)
  }
  invisible()
}

layer <- function() .Call(C_tolvek_layer)

# Stops unless `value` is one whole number from `lowest` to `highest`
# (a double such as 3 counts; TRUE, "3", NA and 2.5 do not).
check_whole <- function(value, name, lowest, highest = Inf) {
  if (!is.numeric(value) || length(value) != 1 || is.na(value) || value != round(value) ||
      value < lowest || value > highest) {
    range <- if (is.finite(highest)) paste("from", lowest, "to", highest)
             else paste("of at least", lowest)
    stop("'", name, "' must be one whole number ", range, call. = FALSE)
  }
  invisible(value)
}

# Whole numbers, elementwise, from `lowest` to `highest`.
check_wholes <- function(values, name, lowest, highest) {
  if (!is.numeric(values) || anyNA(values) || any(values != round(values)) ||
      any(values < lowest) || any(values > highest)) {
    stop("'", name, "' must hold whole numbers from ", lowest, " to ", highest, call. = FALSE)
  }
  invisible(values)
}

# Per column, the value the opt-in shift subtracts: "midpoint" (the middle
# of the smallest and largest value), "median" (the lower middle value) or
# one number per column. Values beyond single precision's range, NA, NaN
# and infinities take no part in choosing it, so that one such value can
# only become +-Inf itself.
column_reference <- function(x, shift) {
  if (is.character(shift)) {
    if (length(shift) != 1 || !shift %in% c("midpoint", "median")) {
      stop("'shift' must be NULL, \"midpoint\", \"median\" or one number per column",
           call. = FALSE)
    }
    largest <- 3.4028234663852886e38
    pick <- if (shift == "midpoint") {
      function(v) min(v) / 2 + max(v) / 2  # halves first: the sum may overflow
    } else {
      function(v) sort(v, partial = (length(v) + 1) %/% 2)[(length(v) + 1) %/% 2]
    }
    return(vapply(seq_len(ncol(x)), function(k) {
      v <- as.double(x[, k])
      v <- v[is.finite(v) & abs(v) <= largest]
      if (length(v)) pick(v) else 0
    }, numeric(1)))
  }
  if (!is.numeric(shift) || length(shift) != ncol(x) || anyNA(shift)) {
    stop("'shift' must be NULL, \"midpoint\", \"median\" or one number per column (",
         ncol(x), ")", call. = FALSE)
  }
  # Subtracted in double precision, whatever the type of x: a given value
  # must be one a double holds, and x less it beyond single precision's
  # range becomes +-Inf as any value beyond it does.
  if (!all(is.finite(shift))) {
    stop("'shift' must hold finite numbers", call. = FALSE)
  }
  as.double(shift)
}

# The operation `op` names: "dist" or "mult", or a unique abbreviation of
# one, and the default for the choices themselves or NULL, as match.arg()
# takes them, but refused with a message naming `op`.
check_op <- function(op) {
  choices <- c("dist", "mult")
  if (is.null(op) || identical(op, choices)) {
    return("dist")
  }
  if (!is.character(op) || length(op) != 1 || is.na(op) || is.na(pmatch(op, choices))) {
    shown <- if (is.character(op) && length(op) == 1) dQuote(op, FALSE) else deparse(op)[1]
    stop("'op' must be \"dist\" or \"mult\", not ", shown, call. = FALSE)
  }
  choices[pmatch(op, choices)]
}

# x as the engine reads it: a numeric, integer or logical matrix (a data
# frame of numeric columns as one, a vector as one feature), within the
# library's row limit; refused with messages naming 'x' otherwise.
feature_matrix <- function(x) {
  if (is.data.frame(x)) {
    factors <- vapply(x, is.factor, logical(1))
    if (any(factors)) {
      stop("'x' has factor columns (", paste(names(x)[factors], collapse = ", "),
           "): convert them or leave them out", call. = FALSE)
    }
    numeric <- vapply(x, function(column) is.numeric(column) || is.logical(column), logical(1))
    if (!all(numeric)) {
      stop("'x' has non-numeric columns (", paste(names(x)[!numeric], collapse = ", "), ")",
           call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (is.null(dim(x)) && is.atomic(x) && (is.numeric(x) || is.logical(x))) {
    x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))  # a vector is one feature
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("'x' must be a numeric matrix or vector, or a data frame of numeric columns",
         call. = FALSE)
  }
  if (ncol(x) == 0) {
    stop("'x' has no columns", call. = FALSE)
  }
  if (nrow(x) > max_rows()) {
    stop("'x' has ", nrow(x), " rows; at most ", max_rows(), " (the pair count must fit 32 bits)",
         call. = FALSE)
  }
  # Doubles, integers and logicals are read where they are; the rest
  # (complex has been refused) never reaches the engine.
  if (!typeof(x) %in% c("double", "integer", "logical")) {
    storage.mode(x) <- "double"
  }
  x
}

# The per-column values the shift subtracts, or NULL; for op = "dist" only.
shift_reference <- function(x, op, shift) {
  if (is.null(shift)) {
    return(NULL)
  }
  if (op != "dist") {
    stop("'shift' applies to op = \"dist\" only: products change with a shift", call. = FALSE)
  }
  column_reference(x, shift)
}

# Hands an interrupt the engine stopped a call for on as R would, to the
# caller's handlers first.
resignal_interrupt <- function(call) {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "interrupted", call = call)))
  invokeRestart("abort")
}

pairwise <- function(x, op = c("dist", "mult"), threads = NULL, shift = NULL) {
  op <- check_op(op)
  x <- feature_matrix(x)
  if (!is.null(threads)) {
    check_whole(threads, "threads", 1)
  }
  n <- nrow(x)
  p <- ncol(x)
  pairs <- n * (n - 1) / 2
  if (pairs * p > 2^52) {
    stop("the result for 'x' would have ", format(pairs * p), " elements, beyond R's vector limit",
         call. = FALSE)
  }
  reference <- shift_reference(x, op, shift)
  d <- .Call(C_tolvek_pairwise, x, op == "dist", if (is.null(threads)) 0 else threads,
             reference)
  if (is.null(d)) {
    resignal_interrupt(sys.call())  # the threads have stopped
  }
  colnames(d) <- colnames(x)
  d
}

pair_index <- function(n) {
  check_whole(n, "n", 0, max_rows())
  if (n < 2) {
    return(cbind(i = integer(0), j = integer(0)))
  }
  counts <- (n - 1):1
  cbind(i = rep.int(seq_len(n - 1), counts), j = sequence(counts, from = 2:n))
}

pair_row <- function(i, j, n) {
  check_whole(n, "n", 0, max_rows())
  check_wholes(i, "i", 1, max_rows())
  check_wholes(j, "j", 1, max_rows())
  if (any(i >= j | j > n)) {
    stop("pair_row needs 1 <= i < j <= n", call. = FALSE)
  }
  (i - 1) * n - i * (i - 1) / 2 + (j - i)
}
