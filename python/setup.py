# SPDX-License-Identifier: MIT
"""Builds the library with the project's own CMake and puts it in the package.

The version is the CMake project's, read from the top-level CMakeLists.txt,
so that the package and the library never disagree.
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    match = re.search(r"project\(tolvek\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        raise RuntimeError(f"no project version in {SOURCE / 'CMakeLists.txt'}")
    return match.group(1)


class BuildWithCMake(build_py):
    """Configures and builds the shared library only, in a scratch folder,
    and copies the real file (not its symlinks) into the package as
    libtolvek.so."""

    def run(self):
        super().run()
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building tolvek needs CMake >= 3.25 and a C++17 compiler")
        with tempfile.TemporaryDirectory(prefix="tolvek-build-") as build:
            configure = [cmake, "-S", str(SOURCE), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                         "-DTOLVEK_BUILD_TESTS=OFF", "-DTOLVEK_BUILD_EXAMPLES=OFF"]
            isa = os.environ.get("TOLVEK_ISA")
            if isa:
                configure.append(f"-DTOLVEK_ISA={isa}")
            subprocess.run(configure, check=True)
            subprocess.run([cmake, "--build", build, "--target", "tolvek", "--parallel"],
                           check=True)
            built = pathlib.Path(build, "src", "libtolvek.so").resolve()
            target = pathlib.Path(self.build_lib, "tolvek", "libtolvek.so")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(built, target)


setup(version=project_version(), cmdclass={"build_py": BuildWithCMake})
