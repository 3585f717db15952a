#!/usr/bin/env python3
"""clang-tidy and cppcheck over the C and C++ sources, once for each
interpreter's headers and each build switch (make lint).

    scripts/static-analysis.py [--strict] [--jobs N] [--list]

The module is compiled against the headers of every interpreter it builds
for, and its code differs between them (src/compat.h), so each set of
headers is a configuration of its own:

- CPython 3.7 to 3.13, as scripts/venv.sh --find finds them (pyenv);
- 3.14 and 3.15, and their debug builds, from the Debian unstable root of
  scripts/debian-root.sh (its headers and the multiarch pyconfig.h that
  scripts/host-compiler.sh stages, never the root's C library);
- PyPy 3.9 (Debian 12's pypy3-dev) and PyPy 3.11 (the Debian 13 root's).

clang-tidy (the checks of .clang-tidy, every finding an error) compiles
each module source with each set under the flags that setup.py's
build_flags gives a Clang build for a release; on the oldest and the newest
CPython also with VELTRANE_DEBUG, VELTRANE_SANITIZE and VELTRANE_COVERAGE
each, and src/veltrane.cpp with the build-version defines that
tests/test_version_check.py builds with. The C test program and the
benchmarks' C++ are checked once per set.

cppcheck (warning, performance and portability, with its model of the C API)
checks each source with each set of headers under every build switch. It
does not read the C library's headers, so it is given GCC's predefined
macros and the few of the C library's that the interpreters' headers test.

A set of headers that is not on this machine is skipped with a note, or
fails the run with --strict (CI); PyPy 3.11's, from the Debian 13 root, is
checked only where that root is made.
Exit status: 0 with no finding, 1 otherwise.
"""

import argparse
import concurrent.futures
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_SOURCES = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "src").glob("*.cpp"))
# Checked with the release flags only: they carry no build switches.
OTHER_SOURCES = ["tests/embed_host.c", "benchmarks/callfloor.cpp"]
# The build switches of setup.py; "" is the release build.
SWITCHES = ["", "debug", "sanitize", "coverage"]
# A build that claims another interpreter version (test_version_check).
VERSION_DEFINES = ["-DVELTRANE_BUILD_MAJOR=3", "-DVELTRANE_BUILD_MINOR=1"]
HOST_PYTHONS = ["3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "pypy3.9"]
# Where clang-tidy also checks every switch: the two ends of src/compat.h.
SWITCH_PYTHONS = ["3.7", "3.15"]
ROOT_PYTHONS = {"sid": ["3.14", "3.14d", "3.15", "3.15d"], "trixie": ["pypy3.11"]}
# Checked where their root is made, never required: CI makes no Debian 13
# root (PyPy 3.9's headers stand for PyPy's there).
OPTIONAL_PYTHONS = ["pypy3.11"]
CPPCHECK_CLASSES = "warning,performance,portability"


def jobs_default():
    """The processors this process may run on (its affinity), not the machine's."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def host_headers(version):
    """The include directory of this machine's interpreter `version`, or None."""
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
    """A Debian root's headers for `version`: its own directory and the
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
    """The compile flags of setup.py's build_flags for Clang on Linux, per switch."""
    spec = importlib.util.spec_from_file_location("veltrane_setup", str(ROOT / "setup.py"))
    setup = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(setup)
    flags = {}
    for switch in SWITCHES:
        on = {name: name == switch for name in ("sanitize", "debug", "coverage")}
        compile_args, _ = setup.build_flags("clang", "linux", strip=False, **on)
        # The interpreter's own CFLAGS give -DNDEBUG; a debug build undoes it.
        flags[switch] = ["-DNDEBUG"] + compile_args
    return flags


def predefined_header(language):
    """A header of what cppcheck is to take as predefined: GCC's own macros
    for this machine (g++ -dM -E), and the few that the interpreters' headers
    test and the C library's headers would give, which cppcheck does not
    read (NULL, UCHAR_MAX, _POSIX_THREADS)."""
    command = ["g++", "-x", "c++", "-std=c++17"] if language == "c++" else ["gcc", "-x", "c", "-std=c11"]
    macros = subprocess.run(
        command + ["-dM", "-E", os.devnull], stdout=subprocess.PIPE, text=True, check=True
    ).stdout.splitlines()
    # The preprocessor's tests, which cppcheck does not evaluate.
    macros = [line for line in macros if not re.match(r"#define __has_\w+", line)]
    macros += ["#define NULL 0", "#define UCHAR_MAX 255", "#define _POSIX_THREADS 200809L"]
    if language == "c":
        # C11's keyword (3.14's headers), which cppcheck 2.10 does not know.
        macros.append("#define _Alignas(x)")
    path = ROOT / "build" / "lint" / ("predefined-%s.h" % language)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(macros) + "\n")
    return str(path)


def preprocessor_flags(args):
    """The -D and -U flags of a compiler command, the last word on each macro kept."""
    last = {}
    for arg in args:
        if arg.startswith(("-D", "-U")):
            last[arg[2:].split("=")[0]] = arg
    return list(last.values())


def configurations(flags, header_sets):
    """(tool, label, source, arguments) for every check to make."""
    for python, includes in header_sets.items():
        for source in MODULE_SOURCES:
            for switch in SWITCHES:
                label = "%s %s" % (python, switch or "release")
                if not switch or python in SWITCH_PYTHONS:
                    yield clang_tidy, label, source, includes + flags[switch]
                yield cppcheck, label, source, includes + preprocessor_flags(flags[switch])
            if source == "src/veltrane.cpp":
                label = "%s release, claiming 3.1" % python
                if python in SWITCH_PYTHONS:
                    yield clang_tidy, label, source, includes + flags[""] + VERSION_DEFINES
                yield cppcheck, label, source, includes + ["-DNDEBUG"] + VERSION_DEFINES
        for source in OTHER_SOURCES:
            args = ["-DNDEBUG"] + (["-std=c11"] if source.endswith(".c") else ["-std=c++17", "-I" + str(ROOT / "src")])
            yield clang_tidy, "%s release" % python, source, includes + args
            yield cppcheck, "%s release" % python, source, includes + args


def clang_tidy(source, args):
    language = ["-x", "c"] if source.endswith(".c") else ["-x", "c++"]
    result = subprocess.run(
        ["clang-tidy", "--quiet", source, "--"] + language + args,
        cwd=str(ROOT),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    findings = [line for line in result.stdout.splitlines() if re.search(r": (warning|error): ", line)]
    if result.returncode != 0 and not findings:
        findings = ["%s: clang-tidy exited %d: %s" % (source, result.returncode, result.stdout.strip()[-2000:])]
    return findings


PREDEFINED = {}  # the headers of predefined_header() by language, made once a run


def cppcheck(source, args):
    std = ["--std=c11", "--language=c"] if source.endswith(".c") else ["--std=c++17", "--language=c++"]
    result = subprocess.run(
        [
            "cppcheck",
            "--quiet",
            "--enable=" + CPPCHECK_CLASSES,
            "--library=python",
            "--inline-suppr",
            "--error-exitcode=1",
            # The configuration of the flags given, not every #ifdef's.
            "--max-configs=1",
            "--suppress=toomanyconfigs",
            "--suppress=missingIncludeSystem",
            "--template={file}:{line}:{column}: {severity}: {message} [cppcheck-{id}]",
            "--include=" + PREDEFINED["c" if source.endswith(".c") else "c++"],
            "-I" + str(ROOT / "src"),
        ]
        + std
        + [a for a in args if not a.startswith("-std")]
        + [source],
        cwd=str(ROOT),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    findings = [line for line in result.stdout.splitlines() if "[cppcheck-" in line]
    if result.returncode != 0 and not findings:
        findings = ["%s: cppcheck exited %d: %s" % (source, result.returncode, result.stdout.strip()[-2000:])]
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--strict", action="store_true", help="a missing set of headers fails the run")
    parser.add_argument(
        "--jobs", type=int, default=jobs_default(), help="checks at once (default: the processors this process may use)"
    )
    parser.add_argument("--list", action="store_true", help="print the configurations and stop")
    options = parser.parse_args()

    missing_tools = [tool for tool in ("clang-tidy", "cppcheck") if shutil.which(tool) is None]
    if missing_tools:
        sys.exit(
            "static-analysis.py: %s not found (Debian: apt-get install %s)"
            % (" and ".join(missing_tools), " ".join(missing_tools))
        )

    header_sets, missing = {}, []
    for version in HOST_PYTHONS:
        header_sets[version] = host_headers(version)
    for suite, versions in ROOT_PYTHONS.items():
        for version in versions:
            header_sets[version] = root_headers(suite, version)
    optional = []
    for version in list(header_sets):
        if header_sets[version] is None:
            (optional if version in OPTIONAL_PYTHONS else missing).append(version)
            del header_sets[version]

    for language in ("c", "c++"):
        PREDEFINED[language] = predefined_header(language)
    # cppcheck sees only the -D and -U flags, which several switches share.
    checks, seen = [], set()
    for tool, label, source, args in configurations(build_flags(), header_sets):
        if (tool, source, tuple(args)) not in seen:
            seen.add((tool, source, tuple(args)))
            checks.append((tool, label, source, args))
    if options.list:
        for tool, label, source, args in checks:
            print("%-10s %-28s %-26s %s" % (tool.__name__, label, source, " ".join(args)))
        return 0

    start = time.monotonic()
    found = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        futures = {}
        # The slowest first, so that the last to finish are short.
        for tool, label, source, args in sorted(checks, key=lambda check: check[0] is cppcheck):
            futures[pool.submit(tool, source, args)] = label
        for future in concurrent.futures.as_completed(futures):
            for finding in future.result():
                found.setdefault(finding, []).append(futures[future])

    for finding in sorted(found):
        print(finding)
        print("    in: %s" % ", ".join(sorted(set(found[finding]))))
    print(
        "static-analysis.py: %d runs of clang-tidy and %d of cppcheck over %d sources, with the headers of %s, "
        "%d at once: %d findings in %.0f s"
        % (
            sum(check[0] is clang_tidy for check in checks),
            sum(check[0] is cppcheck for check in checks),
            len(MODULE_SOURCES + OTHER_SOURCES),
            " ".join(header_sets),
            options.jobs,
            len(found),
            time.monotonic() - start,
        )
    )
    if optional:
        print(
            "static-analysis.py: skipped the headers of %s (no Debian 13 root here: "
            "scripts/debian-root.sh --suite trixie setup)" % " ".join(optional)
        )
    if missing:
        print(
            "static-analysis.py: %s the headers of %s (not on this machine: make venv PY=3.X, or "
            "scripts/debian-root.sh [--suite trixie] setup)"
            % ("missing" if options.strict else "skipped", " ".join(missing))
        )
    return 1 if found or (missing and options.strict) else 0


if __name__ == "__main__":
    sys.exit(main())
