# SPDX-License-Identifier: MIT
"""Builds the library with the project's own CMake, once per instruction-set
layer the platform has, and puts each build in the package as
libtolvek-<layer>.so; the package picks one when it loads (tolvek.layer()).

The version is the CMake project's, read from the top-level CMakeLists.txt,
so that the package and the library never disagree. The wheel carries
native code for one platform, so it is tagged for that platform (Python
itself is only reached through ctypes: py3-none-<platform>). Build files go
to a scratch folder, never into the source tree.
"""
import hashlib
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import setup
from setuptools.dist import Distribution
from setuptools.command.build_py import build_py

try:  # setuptools >= 70.1 has its own
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
# One scratch folder per source tree and user, so that builds of other
# checkouts never mix.
SCRATCH = pathlib.Path(tempfile.gettempdir()) / "tolvek-python-build-{}-{}".format(
    os.getuid(), hashlib.sha256(str(SOURCE).encode()).hexdigest()[:12])


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    match = re.search(r"project\(tolvek\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        raise RuntimeError(f"no project version in {SOURCE / 'CMakeLists.txt'}")
    return match.group(1)


def platform_layers():
    """The layers to build here, the platform's baseline first: only that
    one must build, the wider ones are skipped with a note when the
    compiler cannot build them. TOLVEK_ISA names the one layer to build."""
    named = os.environ.get("TOLVEK_ISA", "").strip().lower()
    if named and named != "auto":
        return [named], []
    machine = platform.machine().lower()
    if machine in ("x86_64", "amd64"):
        return ["sse2"], ["avx2", "avx512"]
    if machine in ("aarch64", "arm64"):
        return ["neon"], []
    return ["portable"], []


class BuildWithCMake(build_py):
    """Configures and builds the shared library only, once per layer, in a
    scratch folder, and copies each real file (not its symlinks) into the
    package."""

    def run(self):
        super().run()
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building tolvek needs CMake >= 3.25 and a C++17 compiler")
        required, optional = platform_layers()
        target_dir = pathlib.Path(self.build_lib, "tolvek")
        target_dir.mkdir(parents=True, exist_ok=True)
        for stale in target_dir.glob("libtolvek*.so*"):
            stale.unlink()
        for layer in required + optional:
            with tempfile.TemporaryDirectory(prefix=f"tolvek-{layer}-") as build:
                configure = [cmake, "-S", str(SOURCE), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                             "-DTOLVEK_BUILD_TESTS=OFF", "-DTOLVEK_BUILD_EXAMPLES=OFF",
                             f"-DTOLVEK_ISA={layer}"]
                steps = [configure,
                         [cmake, "--build", build, "--target", "tolvek", "--parallel"]]
                failed = False
                for step in steps:
                    if subprocess.run(step, check=False).returncode != 0:
                        failed = True
                        break
                if failed:
                    if layer in required:
                        raise RuntimeError(f"building the {layer} layer of tolvek failed")
                    print(f"tolvek: skipping the {layer} layer, which this compiler cannot "
                          "build", file=sys.stderr)
                    continue
                built = pathlib.Path(build, "src", "libtolvek.so").resolve()
                shutil.copyfile(built, target_dir / f"libtolvek-{layer}.so")
        # The package's own blocks, which convert and call the kernels on
        # the worker threads: built on their own, no part of the library.
        with tempfile.TemporaryDirectory(prefix="tolvek-blocks-") as build:
            for step in ([cmake, "-S", str(HERE / "native"), "-B", build,
                          "-DCMAKE_BUILD_TYPE=Release"],
                         [cmake, "--build", build, "--parallel"]):
                subprocess.run(step, check=True)
            shutil.copyfile(pathlib.Path(build, "libtolvek_blocks.so").resolve(),
                            target_dir / "libtolvek_blocks.so")


class NativeDistribution(Distribution):
    """Native code for one platform, though no Python extension module:
    installed to the platform's library folder, never as pure Python."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        return ("py3", "none", super().get_tag()[2])


SCRATCH.mkdir(parents=True, exist_ok=True)
setup(version=project_version(), distclass=NativeDistribution,
      cmdclass={"build_py": BuildWithCMake, "bdist_wheel": PlatformWheel},
      options={"build": {"build_base": str(SCRATCH / "build")},
               "egg_info": {"egg_base": str(SCRATCH)}})
