# SPDX-License-Identifier: MIT
"""Builds the library with the project's own CMake, once per instruction-set
layer the platform has, and puts each build in the package as
libtolvek-<layer>.so; the package picks one when it loads (tolvek.layer()).

The version is the CMake project's, read from the top-level CMakeLists.txt,
so that the package and the library never disagree. In a clone the library
is the clone's own (python/..); a source distribution carries a copy of
what building it needs in library/ (see LIBRARY_FILES), so that it builds
anywhere. The wheel carries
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
from setuptools.command.sdist import sdist

try:  # setuptools >= 70.1 has its own
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel

HERE = pathlib.Path(__file__).resolve().parent
# What building the library needs, relative to the project's root: copied
# into a source distribution's library/.
LIBRARY_FILES = ["CMakeLists.txt", "LICENSE", "README.md", "src", "include", "cmake", "engine"]
SOURCE = HERE / "library" if (HERE / "library" / "CMakeLists.txt").exists() else HERE.parent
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
    """The layers to build here, from the library's list of layers: the
    platform's baseline (the first of its family) first, then the wider
    ones of its family. Only the baseline must build; the wider ones are
    skipped with a note when the compiler cannot build them. TOLVEK_ISA
    names the one layer to build."""
    named = os.environ.get("TOLVEK_ISA", "").strip().lower()
    if named and named != "auto":
        return [named], []
    listed = re.findall(r"^TOLVEK_LAYER\((\w+), (\w+),", (SOURCE / "src" / "lanes" /
                        "layers.def").read_text(), re.MULTILINE)
    machine = platform.machine().lower()
    family = {"amd64": "x86_64", "arm64": "aarch64"}.get(machine, machine)
    own = [name for name, layer_family in listed if layer_family == family]
    return (own[:1], own[1:]) if own else (["portable"], [])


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
        with tempfile.TemporaryDirectory(prefix="tolvek-layers-") as scratch:
            # Every layer configured, then all compiled side by side: each is
            # one long compile of its own.
            builds = {}
            for layer in required + optional:
                build = str(pathlib.Path(scratch, layer))
                configure = [cmake, "-S", str(SOURCE), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                             "-DTOLVEK_BUILD_TESTS=OFF", "-DTOLVEK_BUILD_EXAMPLES=OFF",
                             f"-DTOLVEK_ISA={layer}"]
                if subprocess.run(configure, check=False).returncode == 0:
                    builds[layer] = (build, subprocess.Popen(
                        [cmake, "--build", build, "--target", "tolvek"]))
                else:
                    builds[layer] = (build, None)
            for layer, (build, process) in builds.items():
                if process is None or process.wait() != 0:
                    if layer in required:
                        for _, other in builds.values():
                            if other is not None:
                                other.wait()
                        raise RuntimeError(f"building the {layer} layer of tolvek failed")
                    print(f"tolvek: skipping the {layer} layer, which this compiler cannot "
                          "build", file=sys.stderr)
                    continue
                built = pathlib.Path(build, "src", "libtolvek.so").resolve()
                shutil.copyfile(built, target_dir / f"libtolvek-{layer}.so")
        # The packages' engine, which converts, sizes, runs the blocks on
        # its threads and chooses the layer: built on its own, no part of
        # the library.
        with tempfile.TemporaryDirectory(prefix="tolvek-engine-") as build:
            for step in ([cmake, "-S", str(SOURCE / "engine"), "-B", build,
                          "-DCMAKE_BUILD_TYPE=Release"],
                         [cmake, "--build", build, "--parallel"]):
                subprocess.run(step, check=True)
            shutil.copyfile(pathlib.Path(build, "libtolvek_engine.so").resolve(),
                            target_dir / "libtolvek_engine.so")


class SourceWithLibrary(sdist):
    """The source distribution: the package and a copy of the library's and
    the engine's sources, license and README."""

    def check_readme(self):
        # The README is the project's own, one folder up: make_release_tree
        # copies it in, so its absence from python/ is no fault.
        if not (SOURCE / "README.md").exists():
            super().check_readme()

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        library = pathlib.Path(base_dir, "library")
        for name in LIBRARY_FILES:
            source = SOURCE / name
            if source.is_dir():
                shutil.copytree(source, library / name, dirs_exist_ok=True)
            else:
                library.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(source, library / name)
        for name in ("LICENSE", "README.md"):
            shutil.copyfile(SOURCE / name, pathlib.Path(base_dir, name))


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
      cmdclass={"build_py": BuildWithCMake, "bdist_wheel": PlatformWheel,
                "sdist": SourceWithLibrary},
      options={"build": {"build_base": str(SCRATCH / "build")},
               "egg_info": {"egg_base": str(SCRATCH)}})
