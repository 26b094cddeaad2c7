# SPDX-License-Identifier: MIT
"""The source distribution, built from the tree these tests came from."""
import pathlib
import subprocess
import sys
import tarfile

import pytest


def test_the_source_distribution_carries_the_readme_without_a_warning(tmp_path):
    """setuptools looks for a README beside setup.py, where there is none:
    the project's own is copied in, and nothing is said to be missing."""
    here = pathlib.Path(__file__).resolve().parents[1]
    if not (here / "setup.py").exists():
        pytest.skip("the tests were copied without the package's setup.py")
    done = subprocess.run([sys.executable, "setup.py", "-q", "sdist", "--dist-dir", str(tmp_path)],
                          cwd=here, capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    assert "standard file" not in done.stdout + done.stderr
    (tarball,) = tmp_path.glob("tolvek-*.tar.gz")
    with tarfile.open(tarball) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    assert {"README.md", "LICENSE", "library/README.md", "setup.py"} <= names
