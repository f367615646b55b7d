"""Builds the dova package's extension from this repository's sources: the
library's C++ files are compiled into the extension itself, so it needs no
libdova.so at run time.

    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/python -m pip install --no-build-isolation --no-index ./python
"""

import glob
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The library's layers, everything below the command line.
LAYERS = ["support", "entropy", "match", "model", "parse", "stream", "lib"]


def library_sources():
    files = []
    for layer in LAYERS:
        files += sorted(glob.glob(os.path.join(ROOT, "src", layer, "*.cpp")))
    if not files:
        raise SystemExit("the library's sources were not found under " + os.path.join(ROOT, "src"))
    return [os.path.relpath(f, HERE) for f in files]


class BuildExt(build_ext):
    """C++20 for every file, with the compiler's own C++ driver for the link."""

    def build_extensions(self):
        compiler = self.compiler
        if "-Wstrict-prototypes" in compiler.compiler_so:
            compiler.compiler_so.remove("-Wstrict-prototypes")
        cxx = os.environ.get("CXX", "g++")
        compiler.set_executable("compiler_so", [cxx] + compiler.compiler_so[1:])
        compiler.set_executable("linker_so", [cxx] + compiler.linker_so[1:])
        if self.parallel is None:
            self.parallel = os.cpu_count() or 1
        super().build_extensions()


extension = Extension(
    "dova._dova",
    sources=["src/dovamodule.cpp"] + library_sources(),
    include_dirs=[os.path.join(ROOT, "include"), os.path.join(ROOT, "src")],
    # Hidden symbols: the extension exports only its init function, so a
    # libdova.so in the same process keeps its own.
    define_macros=[("NDEBUG", None)],
    extra_compile_args=["-std=c++20", "-O2", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                        "-Wall", "-Wextra"],
    extra_link_args=["-pthread"],
    language="c++",
)

setup(
    packages=["dova"],
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt},
)
