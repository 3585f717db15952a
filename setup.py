"""Build description of the native ``veltrane`` module.

Project metadata lives in pyproject.toml; this file only describes the C++
extension, because setuptools reads extension modules from setup.py alone.

Environment switches (all optional):

VELTRANE_BUILD_BASE
    Directory for intermediate build files, instead of ``build``.  The
    Makefile sets ``build/<python version>`` so that builds for different
    interpreters can run at the same time without sharing object files.
VELTRANE_SANITIZE=1
    Build with AddressSanitizer and UndefinedBehaviorSanitizer.
VELTRANE_DEBUG=1
    Build without optimisation, with debug information and assertions.

A sanitized or debug build uses its own build directory (``<base>-asan``,
``<base>-debug``), so switching flavours never reuses objects compiled with
other flags.
"""

import glob
import os
import warnings

from setuptools import Extension, setup

# The license stays in the table form of pyproject.toml because setuptools
# 68.0 (the newest release for Python 3.7) reads no other form. Newer
# setuptools accept it with a deprecation notice that would repeat on every
# build of every interpreter.
warnings.filterwarnings("ignore", message=r"`project\.license` as a TOML table is deprecated")

SOURCES = [
    "src/veltrane.cpp",
    "src/duration.cpp",
    "src/digest.cpp",
    "src/tokens.cpp",
]

# Every header is a dependency of every source: touching one rebuilds all.
HEADERS = sorted(glob.glob("src/*.h"))


def _switch(name):
    return os.environ.get(name, "").strip().lower() not in ("", "0", "no", "false", "off")


SANITIZE = _switch("VELTRANE_SANITIZE")
DEBUG = _switch("VELTRANE_DEBUG")

compile_args = [
    "-std=c++17",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    # The module throws nothing and needs no run-time type information;
    # without them it needs no C++ runtime library at all.
    "-fno-exceptions",
    "-fno-rtti",
    "-Wall",
    "-Wextra",
]
# Drops the libstdc++ and libgcc_s that the C++ driver links by default.
link_args = ["-Wl,--as-needed"]

if SANITIZE:
    sanitizers = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"]
    # The interpreter's own flags make signed overflow wrap (-fwrapv up to
    # 3.12, -fno-strict-overflow from 3.13), which hides it from the
    # undefined-behaviour checks; the module relies on no wrapping.
    compile_args += sanitizers + ["-O1", "-g", "-fno-wrapv"]
    link_args += sanitizers
if DEBUG:
    # Comes after the sanitizer flags so that -O0 wins when both are set.
    compile_args += ["-O0", "-g", "-UNDEBUG"]

flavour = "".join(
    suffix for enabled, suffix in ((SANITIZE, "-asan"), (DEBUG, "-debug")) if enabled
)
build_base = (os.environ.get("VELTRANE_BUILD_BASE", "").strip() or "build") + flavour

# egg-info is regenerated on every build; keeping it inside the build base
# instead of the source tree stops parallel builds from writing the same files.
os.makedirs(build_base, exist_ok=True)

setup(
    # Type information: a stub-only package (PEP 561) beside the extension,
    # which type checkers find in site-packages as `veltrane-stubs`. It lives
    # here rather than in pyproject.toml because the setuptools releases for
    # Python 3.7 accept only importable names in pyproject.toml's package list.
    packages=["veltrane-stubs"],
    package_data={"veltrane-stubs": ["__init__.pyi"]},
    ext_modules=[
        Extension(
            "veltrane",
            sources=SOURCES,
            depends=HEADERS,
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
    options={
        "build": {"build_base": build_base},
        "egg_info": {"egg_base": build_base},
    },
)
