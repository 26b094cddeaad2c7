# SPDX-License-Identifier: MIT
"""The package from a host's side: install it, then
    .venv/bin/python examples/python/example.py
"""
import numpy as np

import tolvek

x = np.array([[1, -2], [4, -8], [9, 0.5]], dtype=np.float32)  # 3 rows, 2 features
print("library:", tolvek.library_path())
print("dist:\n", tolvek.pairwise(x, "dist"))  # rows (1,2), (1,3), (2,3)
print("mult:\n", tolvek.pairwise(x, "mult"))
