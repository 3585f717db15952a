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
    Without any of these switches the build is a release build, and the
    linker strips the module of its debug information and symbol table.
VELTRANE_COVERAGE=1
    Build with gcov instrumentation (``--coverage``) and without
    optimisation, so that every executed line is counted where it stands.

A sanitized, debug or coverage build uses its own build directory
(``<base>-asan``, ``<base>-debug``, ``<base>-cov``), so switching flavours
never reuses objects compiled with other flags.

The compiler flags for each compiler and platform are chosen by
``build_flags`` below; tests/tooling/test_build_flags.py imports this file (which
then only defines functions) to test that choice for every platform.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig

SOURCES = [
    "src/veltrane.cpp",
    "src/duration.cpp",
    "src/digest.cpp",
    "src/tokens.cpp",
]

# Every header is a dependency of every source: touching one rebuilds all.
HEADERS = sorted(glob.glob("src/*.h"))

# The platforms and compiler families the module builds with, by the name
# sys.platform gives the platform.
SUPPORTED = {
    "linux": ("gcc", "clang"),
    "darwin": ("clang",),
    "win32": ("msvc",),
}
PLATFORM_NAMES = {"linux": "Linux", "darwin": "macOS", "win32": "Windows"}

# Linker flags that strip a release build, by platform: the interpreter's own
# compiler flags usually carry -g, which makes the module about seven times
# the size. GNU ld and lld drop the debug information and the symbol table;
# Apple's linker the debug notes and the local symbols. MSVC writes debug
# information only to a separate PDB file, and only with /DEBUG.
STRIP_FLAGS = {"linux": ["-s"], "darwin": ["-Wl,-S", "-Wl,-x"], "win32": []}


# The interpreters the module builds for, by sys.implementation.name: the
# name users know it by and the oldest Python version supported. The C API
# of any other implementation is not the one the sources are written for.
INTERPRETERS = {
    "cpython": ("CPython", (3, 7)),
    "pypy": ("PyPy", (3, 9)),
}
# Names of implementations that are not supported, for the message.
OTHER_IMPLEMENTATIONS = {"graalpy": "GraalPy", "ironpython": "IronPython", "jython": "Jython"}


def unsupported_interpreter(implementation, version):
    """The one-line reason why the module does not build for interpreter
    `implementation` (a sys.implementation.name) at Python `version` (a
    sys.version_info), or None when it does."""
    if implementation in INTERPRETERS and tuple(version[:2]) >= INTERPRETERS[implementation][1]:
        return None
    supported = ", ".join("%s %d.%d or newer" % (name, oldest[0], oldest[1]) for name, oldest in INTERPRETERS.values())
    name = INTERPRETERS.get(implementation, (None,))[0] or OTHER_IMPLEMENTATIONS.get(implementation, implementation)
    return "veltrane builds for %s; this is %s %d.%d" % (supported, name, version[0], version[1])


class UnsupportedBuild(Exception):
    """No flags are known for this compiler, platform or switch."""


def _supported_text():
    return "; ".join("%s with %s" % (PLATFORM_NAMES[p], " or ".join(c)) for p, c in SUPPORTED.items())


def build_flags(
    compiler, platform, sanitize=False, debug=False, coverage=False, x87_math=False, strip=False, assertions=False
):
    """(compile_args, link_args) for compiler family `compiler` ("gcc",
    "clang" or "msvc", see identify_compiler) on `platform` (a sys.platform
    value), raising UnsupportedBuild for a pair the module does not build on.
    `x87_math` says that the target evaluates doubles on the x87 unit (see
    uses_x87_math). `strip` adds the platform's STRIP_FLAGS (main() sets it
    for a release build, one without any of the switches). `assertions`
    keeps assert() on and the optimisation as it is (main() sets it under an
    interpreter built with ThreadSanitizer).
    """
    platform_key = "linux" if platform.startswith("linux") else platform
    if platform_key not in SUPPORTED:
        raise UnsupportedBuild(
            "no build configuration for platform %r; veltrane builds on %s" % (platform, _supported_text())
        )
    if compiler not in SUPPORTED[platform_key]:
        raise UnsupportedBuild(
            "no build configuration for the %s compiler on %s; veltrane builds there with %s"
            % (compiler or "unrecognised", PLATFORM_NAMES[platform_key], " or ".join(SUPPORTED[platform_key]))
        )

    compile_args, link_args = _flags(compiler, platform_key, sanitize, debug, coverage, x87_math, assertions)
    if strip:
        link_args += STRIP_FLAGS[platform_key]
    return compile_args, link_args


def _flags(compiler, platform_key, sanitize, debug, coverage, x87_math, assertions):
    if compiler == "msvc":
        return _msvc_flags(sanitize, debug, coverage, assertions)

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
        # Float results must round exactly as the interpreter's float
        # operations round (src/float_ops.h): no multiply-add fused into one
        # rounding. GCC contracts by default in C++ and ignores the standard
        # pragma, Apple clang contracts by default too.
        "-ffp-contract=off",
    ]
    if x87_math and compiler == "gcc":
        # On the x87 unit GCC in C++ mode may keep a double in an 80-bit
        # register across an assignment; the interpreter, compiled as ISO C,
        # rounds it there.
        compile_args.append("-ffloat-store")
    if platform_key == "darwin":
        # Apple's linker: drops the libc++ that the C++ driver links by default.
        link_args = ["-Wl,-dead_strip_dylibs"]
    else:
        # GNU ld and lld: drops the libstdc++ and libgcc_s that the C++
        # driver links by default.
        link_args = ["-Wl,--as-needed"]

    if sanitize:
        sanitizers = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"]
        # The interpreter's own flags make signed overflow wrap (-fwrapv up to
        # 3.12, -fno-strict-overflow from 3.13), which hides it from the
        # undefined-behaviour checks; the module relies on no wrapping.
        compile_args += sanitizers + ["-O1", "-g", "-fno-wrapv"]
        link_args += sanitizers
    if coverage:
        compile_args += ["--coverage"]
        link_args += ["--coverage"]
    if debug or coverage:
        # Comes after the sanitizer flags so that -O0 wins when both are set.
        compile_args += ["-O0", "-g"]
    if debug or assertions:
        compile_args += ["-UNDEBUG"]
    return compile_args, link_args


def _msvc_flags(sanitize, debug, coverage, assertions):
    if sanitize or coverage:
        raise UnsupportedBuild(
            "VELTRANE_SANITIZE and VELTRANE_COVERAGE need gcc or clang; MSVC has "
            "no UndefinedBehaviorSanitizer and no gcov instrumentation"
        )
    compile_args = [
        "/std:c++17",
        # No exceptions: no unwinding (/EHs-c- overrides the /EHsc that
        # setuptools passes for C++ sources) and a standard library that
        # does not throw (_HAS_EXCEPTIONS=0). No run-time type information.
        "/EHs-c-",
        "/D_HAS_EXCEPTIONS=0",
        "/GR-",
        # The warnings of -Wall -Wextra; overrides the /W3 of setuptools.
        "/W4",
        # Standard conformance, as GCC and Clang have by default.
        "/permissive-",
        "/Zc:__cplusplus",
        # Float results must round as the interpreter's float operations
        # round (src/float_ops.h): IEEE double semantics, no contraction.
        "/fp:precise",
    ]
    # A DLL exports only what it marks: PyMODINIT_FUNC carries the dllexport
    # attribute on Windows, and setuptools names PyInit_veltrane
    # to the linker. Nothing else is visible, as -fvisibility=hidden gives.
    link_args = []
    if debug:
        compile_args += ["/Od", "/Zi", "/UNDEBUG"]
        link_args += ["/DEBUG"]
    elif assertions:
        compile_args += ["/UNDEBUG"]
    return compile_args, link_args


def identify_compiler(compiler_type, predefined_macros=""):
    """The compiler family for build_flags: from setuptools' compiler type
    and, for the "unix" type, the macros that the compiler predefines (its
    output for `-dM -E`), because `cc` and `c++` may be either GCC or Clang.
    None for a compiler that is none of them."""
    if compiler_type == "msvc":
        return "msvc"
    if compiler_type != "unix":
        return None
    names = set(re.findall(r"^#define (\w+)", predefined_macros, re.MULTILINE))
    if "__clang__" in names:  # Clang defines __GNUC__ too
        return "clang"
    if "__GNUC__" in names:
        return "gcc"
    return None


def uses_x87_math(predefined_macros):
    """Whether a compiler whose `-dM -E` output is `predefined_macros`
    evaluates double arithmetic on the x87 unit: 32-bit x86 without SSE2
    math, as Debian's i386 baseline is built."""
    names = set(re.findall(r"^#define (\w+)", predefined_macros, re.MULTILINE))
    return "__i386__" in names and "__SSE2_MATH__" not in names


def predefined_macros(command):
    """The macros that the C++ compiler `command` (a list) predefines, or ""
    when it does not run."""
    try:
        return subprocess.run(
            list(command) + ["-dM", "-E", "-x", "c++", os.devnull],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            check=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def _compiler_command(compiler):
    """The program (with any wrapper such as ccache) that compiles C++ sources
    for a setuptools compiler object: compiler_so_cxx in setuptools releases
    that compile C++ apart from C, compiler_so before them."""
    command = getattr(compiler, "compiler_so_cxx", None) or compiler.compiler_so
    program = []
    for word in command:
        if word.startswith("-"):
            break
        program.append(word)
    return program


def _fill_cxx_linker(compiler):
    """Gives a setuptools compiler object the C++ link commands that the
    interpreter's configuration may lack: PyPy's sysconfig has no
    LDCXXSHARED, and setuptools releases that link C++ apart from C then
    hold None for it and fail with a TypeError. The C link commands serve,
    as setuptools puts the C++ compiler in front of them for C++ targets."""
    for cxx, c in (("linker_so_cxx", "linker_so"), ("linker_exe_cxx", "linker_exe")):
        if hasattr(compiler, cxx) and getattr(compiler, cxx) is None and getattr(compiler, c, None):
            setattr(compiler, cxx, list(getattr(compiler, c)))


# Link options that write a run-time library search path into the module
# (DT_RPATH or DT_RUNPATH), as the option's own word or the linker's. An
# interpreter built with --enable-shared and an rpath (pyenv's, for one) has
# them in its LDSHARED, which setuptools links extensions with: a wheel built
# by it would then look for libraries in the build machine's directories.
# The module links no library of its own, so it needs no search path at all.
RUN_PATH_LINKER_OPTIONS = ("-rpath", "--rpath", "-R")


def without_run_path(command):
    """The link command `command` (a list of words) without any option that
    records a run-time search path: -Wl,-rpath,DIR, -Wl,-rpath=DIR, -Wl,-R,DIR,
    -Wl,-rpath -Wl,DIR, and the compiler driver's -R DIR and -RDIR."""
    kept = []
    skip_next = False
    for word in command:
        if skip_next:
            skip_next = False
            if word.startswith("-Wl,"):
                rest = word[4:].split(",")[1:]
                if rest:
                    kept.append("-Wl," + ",".join(rest))
            continue
        if word == "-R":
            skip_next = True
            continue
        if word.startswith("-R") and not word.startswith("-Wl"):
            continue
        if not word.startswith("-Wl,"):
            kept.append(word)
            continue
        parts = word[4:].split(",")
        out = []
        i = 0
        while i < len(parts):
            part = parts[i]
            if part in RUN_PATH_LINKER_OPTIONS:
                if i + 1 < len(parts):
                    i += 2
                else:
                    # The directory is the next word, -Wl,DIR.
                    skip_next = True
                    i += 1
                continue
            if part.startswith(("-rpath=", "--rpath=")) or (part.startswith("-R") and len(part) > 2):
                i += 1
                continue
            out.append(part)
            i += 1
        if out:
            kept.append("-Wl," + ",".join(out))
    return kept


def _drop_run_paths(compiler):
    """Takes the run-time search path options out of a setuptools compiler
    object's link commands, the C ones and those for C++ alike."""
    for name in ("linker_so", "linker_so_cxx", "linker_exe", "linker_exe_cxx"):
        command = getattr(compiler, name, None)
        if command:
            setattr(compiler, name, without_run_path(command))


# Where to get a C++ compiler, by platform: the one line that a build
# without one prints (pip shows it among its own output).
COMPILER_REMEDY = {
    "linux": "install a C++17 compiler (Debian, Ubuntu: apt-get install g++; Fedora: dnf install gcc-c++; "
    "Alpine: apk add g++) or set CXX to one, or install a veltrane wheel instead",
    "darwin": "install Apple's command line tools (xcode-select --install) or set CXX to a C++17 compiler, "
    "or install a veltrane wheel instead",
}


def missing_compiler(commands, platform, which):
    """The one-line message for a build whose compiler or linker programs
    (the first words of each command in `commands`, as setuptools holds
    them) are not found by `which` (shutil.which), or None when every one is
    found."""
    for command in commands:
        for word in command or ():
            if word.startswith("-"):
                break
            if "=" in word:  # an environment assignment before the program
                continue
            if which(word) is None:
                platform_key = "linux" if platform.startswith("linux") else platform
                remedy = COMPILER_REMEDY.get(platform_key, "install a C++17 compiler or set CXX to one")
                return "veltrane: the C++ compiler %r was not found: %s" % (word, remedy)
    return None


def _build_programs(compiler):
    """The commands whose programs compile and link C++ sources, for
    setuptools releases that keep C++ apart from C (compiler_so_cxx,
    linker_so_cxx) and for the earlier ones, which compile with compiler_so
    and link with compiler_cxx in front of linker_so."""
    commands = [getattr(compiler, "compiler_so_cxx", None) or compiler.compiler_so]
    commands.append(getattr(compiler, "compiler_cxx", None))
    commands.append(getattr(compiler, "linker_so_cxx", None) or [])
    return commands


def _switch(name):
    return os.environ.get(name, "").strip().lower() not in ("", "0", "no", "false", "off")


def _read_license_for_old_setuptools():
    """Lets setuptools releases before 77 read pyproject.toml.

    pyproject.toml gives the license as an SPDX expression with license-files
    beside it, the form setuptools 77 introduced and the table form's
    replacement. The releases before it (68 is the newest for Python 3.7,
    75.3 for 3.8) reject that form, so for them the file is read as if it
    held the table form, {text = "MIT"}, which they turn into the same
    License field; they find the LICENSE file by its default pattern.
    """
    import setuptools
    from setuptools.config import pyprojecttoml

    if int(setuptools.__version__.split(".")[0]) >= 77:
        return
    load_file = pyprojecttoml.load_file

    def load_file_with_license_table(filepath):
        config = load_file(filepath)
        project = config.get("project", {})
        if isinstance(project.get("license"), str):
            project["license"] = {"text": project["license"]}
        project.pop("license-files", None)
        return config

    pyprojecttoml.load_file = load_file_with_license_table


# The oldest setuptools that builds the module: release 61 is the first to
# read pyproject.toml's [project] table, which holds the name, the version
# and the dependencies. Python 3.7's own setuptools (47.1) is what a
# --no-build-isolation build sees in a fresh 3.7 environment, and what the
# isolated build of Python 3.7's own pip (22.0) sees in an environment made
# with --system-site-packages; it would fail on a missing name or build a
# nameless package, so it is refused here with the remedy.
MIN_SETUPTOOLS = 61


def _require_setuptools():
    import setuptools

    found = setuptools.__version__
    match = re.match(r"\d+", found)
    if match is None or int(match.group()) < MIN_SETUPTOOLS:
        sys.exit(
            "veltrane: building needs setuptools %d or later; this build sees setuptools %s from %s.\n"
            "  With --no-build-isolation: python -m pip install 'setuptools>=%d' wheel\n"
            "  (setuptools before 70.1 also needs the wheel package there).\n"
            "  Otherwise: python -m pip install --upgrade pip; the pip that comes with Python 3.7 (22.0)\n"
            "  lets its isolated build see the interpreter's own setuptools in an environment made\n"
            "  with --system-site-packages."
            % (MIN_SETUPTOOLS, found, os.path.dirname(setuptools.__file__), MIN_SETUPTOOLS)
        )


# The package index shows a description of its own: the README's first part,
# up to the comment that ends it. The project has no public address, so a
# link to one of its files would be dead there; each such link keeps its
# text and names the file, which the sdist carries (README.md says which
# part this is; tests/tooling/test_long_description.py renders it as the index
# would and fails on any link that is neither absolute nor in-page).
README = "README.md"
DESCRIPTION_END = "<!-- The package description ends here"
_FILE_LINK = re.compile(r"\[([^\]]+)\]\((?![a-z][a-z0-9+.-]*:|#)([^)\s]+)\)", re.IGNORECASE)


def package_description(readme):
    """The long description for the package index, from the README's text."""
    end = readme.find(DESCRIPTION_END)
    if end < 0:
        raise ValueError("%s has no %r comment: the package description has no end" % (README, DESCRIPTION_END))
    first_part = readme[:end].rstrip() + "\n"

    def unlink(match):
        text, target = match.groups()
        if text.strip("`") == target:
            return text + " (in the source distribution)"
        return "%s (`%s` in the source distribution)" % (text, target)

    return _FILE_LINK.sub(unlink, first_part)


def _read_description():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), README), encoding="utf-8") as f:
        return package_description(f.read())


def main():
    # Before anything else: a compiler run against another C API would end
    # in a page of errors.
    reason = unsupported_interpreter(sys.implementation.name, sys.version_info)
    if reason:
        sys.exit(reason)

    _require_setuptools()
    from setuptools import Extension, setup
    from setuptools.command.build_ext import build_ext
    from setuptools.errors import PlatformError

    _read_license_for_old_setuptools()
    switches = {
        "sanitize": _switch("VELTRANE_SANITIZE"),
        "debug": _switch("VELTRANE_DEBUG"),
        "coverage": _switch("VELTRANE_COVERAGE"),
    }
    # A release build is stripped; the switched builds keep their symbols
    # for the debugger, the sanitizers and gcov.
    # An interpreter built with ThreadSanitizer compiles the module with it
    # too (its CFLAGS carry -fsanitize=thread); the reports then need the
    # module's symbols and lines, so that build is not stripped, and its
    # assertions stay on (the interpreter's -DNDEBUG undone), at the
    # interpreter's optimisation, which the sanitizer's speed needs.
    thread_sanitized = "-fsanitize=thread" in (sysconfig.get_config_var("CFLAGS") or "")
    release = not any(switches.values()) and not thread_sanitized

    class build_ext_with_flags(build_ext):
        """Adds the flags of build_flags for the compiler that setuptools
        chose, which is known only once the command runs."""

        def build_extensions(self):
            _fill_cxx_linker(self.compiler)
            compiler_type = self.compiler.compiler_type
            if compiler_type == "unix":
                # Before anything runs it: without a compiler, the one line
                # that says what to install.
                message = missing_compiler(_build_programs(self.compiler), sys.platform, shutil.which)
                if message:
                    raise PlatformError(message)
                _drop_run_paths(self.compiler)
            macros = ""
            if compiler_type == "unix":
                macros = predefined_macros(_compiler_command(self.compiler))
            family = identify_compiler(compiler_type, macros)
            if family is None and compiler_type == "unix":
                family = "unrecognised (%s)" % " ".join(_compiler_command(self.compiler))
            elif family is None:
                family = compiler_type
            try:
                compile_args, link_args = build_flags(
                    family,
                    sys.platform,
                    x87_math=uses_x87_math(macros),
                    strip=release,
                    assertions=thread_sanitized,
                    **switches,
                )
            except UnsupportedBuild as error:
                raise PlatformError("veltrane: %s" % error) from None
            for extension in self.extensions:
                extension.extra_compile_args = compile_args + list(extension.extra_compile_args or [])
                extension.extra_link_args = link_args + list(extension.extra_link_args or [])
            super().build_extensions()

    flavour = "".join(
        suffix for name, suffix in (("sanitize", "-asan"), ("debug", "-debug"), ("coverage", "-cov")) if switches[name]
    )
    build_base = (os.environ.get("VELTRANE_BUILD_BASE", "").strip() or "build") + flavour
    options = {"build": {"build_base": build_base}}
    # egg-info is regenerated on every build; keeping it inside the build
    # base instead of the source tree stops parallel builds from writing the
    # same files. An sdist keeps setuptools' default, for it would otherwise
    # carry the file list as build/veltrane.egg-info/SOURCES.txt.
    if "sdist" not in sys.argv[1:]:
        os.makedirs(build_base, exist_ok=True)
        options["egg_info"] = {"egg_base": build_base}

    setup(
        # Type information: a stub-only package (PEP 561) beside the
        # extension, which type checkers find in site-packages as
        # `veltrane-stubs`. It lives here rather than in pyproject.toml
        # because the setuptools releases for Python 3.7 accept only
        # importable names in pyproject.toml's package list.
        packages=["veltrane-stubs"],
        package_data={"veltrane-stubs": ["__init__.pyi"]},
        ext_modules=[
            Extension(
                "veltrane",
                sources=SOURCES,
                depends=HEADERS,
                language="c++",
            )
        ],
        # pyproject.toml lists the readme as dynamic: it is this.
        long_description=_read_description(),
        long_description_content_type="text/markdown",
        cmdclass={"build_ext": build_ext_with_flags},
        options=options,
    )


if __name__ == "__main__":
    main()
