# SPDX-License-Identifier: MIT
library(testthat)
library(tolvek)
test_check("tolvek")
