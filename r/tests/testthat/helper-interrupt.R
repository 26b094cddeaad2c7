# The interrupt tests' parent side: waits for the forked child to create
# `started` (just before its threaded calls), lets the calls run for
# `settle` seconds, sends the child SIGINT and returns what it returned.
interrupt_child <- function(job, started, settle) {
  waited <- 0
  while (!file.exists(started) && waited < 600) {
    Sys.sleep(0.01)
    waited <- waited + 1
  }
  Sys.sleep(settle)
  tools::pskill(job$pid, tools::SIGINT)
  parallel::mccollect(job, timeout = 120)[[1]]
}
