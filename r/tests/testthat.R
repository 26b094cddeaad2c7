library(testthat)
library(tolvek)
test_check("tolvek")
