#!/usr/bin/env python3
"""A compilation database for each configuration that make lint analyses,
for `run-clang-tidy -p DIR` and `cppcheck --project=DIR/compile_commands.json`.

    scripts/compile-commands.py [--strict] OUT

The module is compiled against the headers of every interpreter it builds
for, and its code differs between them (src/compat.h), so each set of
headers is a configuration of its own:

- CPython 3.7 to 3.13, as scripts/venv.sh --find finds them (pyenv);
- 3.14 and 3.15, and their debug builds, from the Debian unstable root of
  scripts/debian-root.sh (its headers and the multiarch pyconfig.h that
  scripts/host-compiler.sh stages, never the root's C library);
- PyPy 3.9 (Debian 12's pypy3-dev) and PyPy 3.11 (the Debian 13 root's).

Each set gets OUT/SET-release (the module's sources, the C test program and
the benchmarks' C++, under the flags that setup.py's build_flags gives a
Clang build for a release), OUT/SET-debug, -sanitize and -coverage (the
module's sources with VELTRANE_DEBUG, VELTRANE_SANITIZE or
VELTRANE_COVERAGE) and OUT/SET-claim (src/veltrane.cpp with the
build-version defines that tests/test_version_check.py builds with).
OUT/clang-tidy.list names the directories clang-tidy analyses: every set's
release, and every switch on the two ends of src/compat.h (3.7 and 3.15).
OUT/cppcheck.list names those that cppcheck analyses: every directory with
a source whose -D and -U flags the set's earlier ones do not give it, as
cppcheck sees no other flag.
cppcheck does not read the C library's headers, so OUT/predefined.h gives it
GCC's predefined macros and the few of the C library's that the
interpreters' headers test.

A set of headers that is not on this machine is left out with a note, or
fails the run with --strict (CI); PyPy 3.11's, from the Debian 13 root, is
never required (PyPy 3.9's stand for PyPy's where that root is not made).
"""

import argparse
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_SOURCES = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "src").glob("*.cpp"))
# Analysed with the release flags only: they carry no build switches.
OTHER_SOURCES = ["tests/embed_host.c", "benchmarks/callfloor.cpp"]
# The build switches of setup.py, each a configuration beside the release.
SWITCHES = ["debug", "sanitize", "coverage"]
# A build that claims another interpreter version (test_version_check).
VERSION_DEFINES = ["-DVELTRANE_BUILD_MAJOR=3", "-DVELTRANE_BUILD_MINOR=1"]
HOST_PYTHONS = ["3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "pypy3.9"]
# Where clang-tidy also analyses every switch: the two ends of src/compat.h.
SWITCH_PYTHONS = ["3.7", "3.15"]
ROOT_PYTHONS = {"sid": ["3.14", "3.14d", "3.15", "3.15d"], "trixie": ["pypy3.11"]}
OPTIONAL_PYTHONS = ["pypy3.11"]


def host_headers(version):
    """The include flags of this machine's interpreter `version`, or None."""
    found = subprocess.run(
        [str(ROOT / "scripts" / "venv.sh"), "--find", version],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    if found.returncode != 0:
        return None
    include = subprocess.run(
        [found.stdout.strip(), "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    ).stdout.strip()
    return ["-I" + include] if os.path.isfile(os.path.join(include, "Python.h")) else None


def root_headers(suite, version):
    """A Debian root's include flags for `version`: its own directory and the
    staged multiarch pyconfig.h, as scripts/host-compiler.sh uses them."""
    path = subprocess.run(
        [str(ROOT / "scripts" / "debian-root.sh"), "--suite", suite, "path"],
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    ).stdout.strip()
    include = pathlib.Path(path, "usr", "include", version if version.startswith("pypy") else "python" + version)
    if not (include / "Python.h").is_file():
        return None
    return ["-I" + str(include), "-I" + str(pathlib.Path(path, "var", "lib", "veltrane", "include"))]


def build_flags():
    """setup.py's compile flags for Clang on Linux: the release's and each switch's."""
    spec = importlib.util.spec_from_file_location("veltrane_setup", str(ROOT / "setup.py"))
    setup = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(setup)
    flags = {}
    for switch in ["release"] + SWITCHES:
        on = {name: name == switch for name in SWITCHES}
        compile_args, _ = setup.build_flags("clang", "linux", strip=False, **on)
        # The interpreter's own CFLAGS give -DNDEBUG; a debug build undoes it.
        flags[switch] = ["-DNDEBUG"] + compile_args
    return flags


def predefined_header():
    """What cppcheck is to take as predefined, for C and C++: GCC's own macros
    for this machine, and the few that the interpreters' headers test and the
    C library's headers would give (NULL, UCHAR_MAX, _POSIX_THREADS)."""
    parts = []
    for test, command in (
        ("#ifdef __cplusplus", ["g++", "-x", "c++", "-std=c++17"]),
        ("#else", ["gcc", "-x", "c", "-std=c11"]),
    ):
        macros = subprocess.run(
            command + ["-dM", "-E", os.devnull], stdout=subprocess.PIPE, text=True, check=True
        ).stdout.splitlines()
        # The preprocessor's tests, which cppcheck does not evaluate.
        parts += [test] + [line for line in macros if not re.match(r"#define __has_\w+", line)]
    # C11's keyword (3.14's headers), which cppcheck 2.10 does not know.
    parts += ["#define _Alignas(x)", "#endif"]
    parts += ["#define NULL 0", "#define UCHAR_MAX 255", "#define _POSIX_THREADS 200809L"]
    return "\n".join(parts) + "\n"


def entry(source, args):
    compiler, language = ("clang", ["-x", "c", "-std=c11"]) if source.endswith(".c") else ("clang++", ["-x", "c++"])
    return {
        "directory": str(ROOT),
        "file": source,
        "arguments": [compiler] + language + args + ["-I" + str(ROOT / "src"), "-c", source],
    }


def configurations(flags, includes):
    """{name: [entry...]} of one set of headers."""
    configs = {
        "release": [entry(s, includes + flags["release"]) for s in MODULE_SOURCES]
        + [entry(s, includes + ["-DNDEBUG"] + ([] if s.endswith(".c") else ["-std=c++17"])) for s in OTHER_SOURCES]
    }
    for switch in SWITCHES:
        configs[switch] = [entry(s, includes + flags[switch]) for s in MODULE_SOURCES]
    configs["claim"] = [entry("src/veltrane.cpp", includes + flags["release"] + VERSION_DEFINES)]
    return configs


def preprocessor_flags(entries):
    """What cppcheck sees of a configuration: each entry's file with its -D
    and -U flags, the last word on each macro kept."""
    seen = set()
    for e in entries:
        last = {}
        for arg in e["arguments"]:
            if arg.startswith(("-D", "-U")):
                last[arg[2:].split("=")[0]] = arg
        seen.add((e["file"], tuple(sorted(last.values()))))
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--strict", action="store_true", help="a missing set of headers fails the run")
    parser.add_argument("out", type=pathlib.Path, help="the directory of the databases")
    options = parser.parse_args()

    missing_tools = [tool for tool in ("run-clang-tidy", "clang-tidy", "cppcheck") if shutil.which(tool) is None]
    if missing_tools:
        sys.exit(
            "compile-commands.py: %s not found (Debian: apt-get install clang-tidy cppcheck)" % " ".join(missing_tools)
        )

    header_sets = {version: host_headers(version) for version in HOST_PYTHONS}
    for suite, versions in ROOT_PYTHONS.items():
        header_sets.update((version, root_headers(suite, version)) for version in versions)
    absent = [version for version, includes in header_sets.items() if includes is None]
    missing = [version for version in absent if version not in OPTIONAL_PYTHONS]

    if options.out.exists():
        shutil.rmtree(str(options.out))
    options.out.mkdir(parents=True)
    (options.out / "predefined.h").write_text(predefined_header())
    flags = build_flags()
    tidy, cppcheck = [], []
    for python, includes in header_sets.items():
        if includes is None:
            continue
        seen = set()
        for name, entries in configurations(flags, includes).items():
            directory = options.out / ("%s-%s" % (python, name))
            directory.mkdir()
            (directory / "compile_commands.json").write_text(json.dumps(entries, indent=1) + "\n")
            if name == "release" or python in SWITCH_PYTHONS:
                tidy.append(directory.name)
            if not preprocessor_flags(entries) <= seen:
                seen |= preprocessor_flags(entries)
                cppcheck.append(directory.name)
    (options.out / "clang-tidy.list").write_text("\n".join(tidy) + "\n")
    (options.out / "cppcheck.list").write_text("\n".join(cppcheck) + "\n")
    print(
        "compile-commands.py: %d databases for clang-tidy and %d for cppcheck, with the headers of %s"
        % (len(tidy), len(cppcheck), " ".join(v for v in header_sets if v not in absent))
    )
    if absent:
        print(
            "compile-commands.py: %s the headers of %s (not on this machine: make venv PY=3.X, or "
            "scripts/debian-root.sh [--suite trixie] setup)"
            % ("missing" if missing and options.strict else "left out", " ".join(absent))
        )
    return 1 if missing and options.strict else 0


if __name__ == "__main__":
    sys.exit(main())
