# SPDX-License-Identifier: MIT
"""The Examples of every public docstring run as written."""
import doctest

import numpy as np
import pytest

import tolvek
import tolvek._stats
import tolvek.dask


# tolvek._stats by name: doctest leaves out what a module imports from another.
@pytest.mark.parametrize("module", [tolvek, tolvek._stats, tolvek.dask],
                         ids=["tolvek", "tolvek._stats", "tolvek.dask"])
def test_docstring_examples_run(module):
    result = doctest.testmod(module, extraglobs={"np": np, "tolvek": tolvek},
                             optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
