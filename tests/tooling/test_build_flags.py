"""The compiler flags that setup.py picks for each platform and compiler.

setup.py defines its functions at import and builds only when run, so the
choice for macOS and Windows is tested here too, where neither can build.
In a copy of the suite without setup.py (a wheel's test run) there is
nothing to test.
"""

import os
import runpy
import shutil
import subprocess
import sys
import types

import pytest

SETUP_PY = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "setup.py")

pytestmark = pytest.mark.skipif(not os.path.exists(SETUP_PY), reason="needs the source tree's setup.py")


@pytest.fixture(scope="module")
def setup_py():
    return types.SimpleNamespace(**runpy.run_path(SETUP_PY, run_name="veltrane_setup"))


POSIX_COMPILE = [
    "-std=c++17",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    "-fno-exceptions",
    "-fno-rtti",
    "-Wall",
    "-Wextra",
    "-ffp-contract=off",
]


@pytest.mark.parametrize(
    "compiler, platform, compile_args, link_args",
    [
        ("gcc", "linux", POSIX_COMPILE, ["-Wl,--as-needed"]),
        ("clang", "linux", POSIX_COMPILE, ["-Wl,--as-needed"]),
        # Apple's linker rejects GNU ld's options.
        ("clang", "darwin", POSIX_COMPILE, ["-Wl,-dead_strip_dylibs"]),
        (
            "msvc",
            "win32",
            [
                "/std:c++17",
                "/EHs-c-",
                "/D_HAS_EXCEPTIONS=0",
                "/GR-",
                "/W4",
                "/permissive-",
                "/Zc:__cplusplus",
                "/fp:precise",
            ],
            [],
        ),
    ],
)
def test_flags_per_platform_and_compiler(setup_py, compiler, platform, compile_args, link_args):
    assert setup_py.build_flags(compiler, platform) == (compile_args, link_args)


@pytest.mark.parametrize(
    "macros, x87",
    [
        ("#define __i386__ 1\n#define __GNUC__ 14\n", True),  # Debian's i386 baseline
        ("#define __i386__ 1\n#define __SSE2_MATH__ 1\n", False),  # -mfpmath=sse
        ("#define __x86_64__ 1\n#define __SSE2_MATH__ 1\n", False),
        ("#define __aarch64__ 1\n", False),
    ],
)
def test_x87_math_keeps_doubles_rounded_at_every_store(setup_py, macros, x87):
    assert setup_py.uses_x87_math(macros) is x87
    gcc, _ = setup_py.build_flags("gcc", "linux", x87_math=setup_py.uses_x87_math(macros))
    assert ("-ffloat-store" in gcc) is x87
    # Clang rounds at every assignment by itself.
    clang, _ = setup_py.build_flags("clang", "linux", x87_math=True)
    assert "-ffloat-store" not in clang and "-ffp-contract=off" in clang


def test_switches_add_their_flags_with_unoptimised_last(setup_py):
    compile_args, link_args = setup_py.build_flags("gcc", "linux", sanitize=True, debug=True)
    assert "-fsanitize=address,undefined" in compile_args and "-fsanitize=address,undefined" in link_args
    assert compile_args.index("-O0") > compile_args.index("-O1")
    assert compile_args[-1] == "-UNDEBUG"

    compile_args, link_args = setup_py.build_flags("clang", "darwin", coverage=True)
    assert compile_args[-3:] == ["--coverage", "-O0", "-g"]
    assert link_args == ["-Wl,-dead_strip_dylibs", "--coverage"]
    # Coverage counts the lines as written, with the assertions as released.
    assert "-UNDEBUG" not in compile_args

    compile_args, link_args = setup_py.build_flags("msvc", "win32", debug=True)
    assert compile_args[-3:] == ["/Od", "/Zi", "/UNDEBUG"] and link_args == ["/DEBUG"]


@pytest.mark.parametrize("compiler, platform", [("gcc", "linux"), ("clang", "linux"), ("msvc", "win32")])
def test_assertions_on_without_touching_the_optimisation(setup_py, compiler, platform):
    # The ThreadSanitizer build: assert() on, the interpreter's -O kept.
    plain, link_args = setup_py.build_flags(compiler, platform)
    undefine = "/UNDEBUG" if compiler == "msvc" else "-UNDEBUG"
    assert setup_py.build_flags(compiler, platform, assertions=True) == (plain + [undefine], link_args)


@pytest.mark.parametrize(
    "compiler, platform, strip_args",
    [
        ("gcc", "linux", ["-s"]),
        ("clang", "linux", ["-s"]),
        ("clang", "darwin", ["-Wl,-S", "-Wl,-x"]),
        ("msvc", "win32", []),
    ],
)
def test_a_stripped_build_adds_only_the_strip_flags(setup_py, compiler, platform, strip_args):
    compile_args, link_args = setup_py.build_flags(compiler, platform)
    assert setup_py.build_flags(compiler, platform, strip=True) == (compile_args, link_args + strip_args)


@pytest.mark.parametrize(
    "compiler, platform, switches, named",
    [
        ("gcc", "darwin", {}, ["gcc", "macOS", "clang"]),
        ("msvc", "linux", {}, ["msvc", "Linux", "gcc or clang"]),
        ("gcc", "win32", {}, ["gcc", "Windows", "msvc"]),
        ("mingw32", "win32", {}, ["mingw32", "Windows"]),
        (None, "linux", {}, ["unrecognised", "Linux"]),
        ("clang", "freebsd14", {}, ["'freebsd14'", "Linux with gcc or clang", "macOS with clang"]),
        ("msvc", "win32", {"sanitize": True}, ["VELTRANE_SANITIZE", "gcc or clang"]),
        ("msvc", "win32", {"coverage": True}, ["VELTRANE_COVERAGE", "gcc or clang"]),
    ],
)
def test_unsupported_builds_name_what_is_missing(setup_py, compiler, platform, switches, named):
    with pytest.raises(setup_py.UnsupportedBuild) as caught:
        setup_py.build_flags(compiler, platform, **switches)
    for text in named:
        assert text in str(caught.value)


@pytest.mark.parametrize(
    "compiler_type, macros, family",
    [
        ("unix", "#define __GNUC__ 12\n#define __GNUC_MINOR__ 2\n", "gcc"),
        ("unix", "#define __GNUC__ 4\n#define __clang__ 1\n#define __apple_build_version__ 15000040\n", "clang"),
        ("unix", "#define __INTEL_COMPILER 1\n", None),
        ("unix", "", None),
        ("msvc", "", "msvc"),
        ("mingw32", "#define __GNUC__ 12\n", None),
    ],
)
def test_compiler_family_from_setuptools_type_and_macros(setup_py, compiler_type, macros, family):
    assert setup_py.identify_compiler(compiler_type, macros) == family


@pytest.mark.parametrize("program, family", [("g++", "gcc"), ("clang++", "clang")])
def test_installed_compilers_are_recognised(setup_py, program, family):
    if shutil.which(program) is None:
        pytest.skip("%s is not installed" % program)
    assert setup_py.identify_compiler("unix", setup_py.predefined_macros([program])) == family


def test_a_compiler_that_does_not_run_predefines_nothing(setup_py):
    assert setup_py.predefined_macros(["/nonexistent/c++"]) == ""


@pytest.mark.parametrize(
    "implementation, version, found",
    [
        ("cpython", (3, 6, 15), "CPython 3.6"),
        ("pypy", (3, 8, 16), "PyPy 3.8"),
        ("graalpy", (3, 11, 7), "GraalPy 3.11"),
        ("rustpython", (3, 12, 0), "rustpython 3.12"),
    ],
)
def test_unsupported_interpreter_is_named_with_what_is_supported(setup_py, implementation, version, found):
    assert setup_py.unsupported_interpreter(implementation, version) == (
        "veltrane builds for CPython 3.7 or newer, PyPy 3.9 or newer; this is %s" % found
    )


@pytest.mark.parametrize(
    "implementation, version",
    [
        ("cpython", (3, 7, 0)),
        ("cpython", (3, 15, 0)),
        ("pypy", (3, 9, 16)),
        ("pypy", (3, 11, 11)),
    ],
)
def test_supported_interpreters_build(setup_py, implementation, version):
    assert setup_py.unsupported_interpreter(implementation, version) is None


def test_setup_stops_at_once_on_an_unsupported_interpreter(tmp_path):
    # setup.py run as pip's backend runs it, on an interpreter that says it
    # is GraalPy: one line on stderr, before setuptools is even imported.
    code = (
        "import runpy, sys, types\n"
        "sys.implementation = types.SimpleNamespace(**dict(vars(sys.implementation), name='graalpy'))\n"
        "try:\n"
        "    runpy.run_path(%r, run_name='__main__')\n"
        "finally:\n"
        "    assert 'setuptools' not in sys.modules\n" % SETUP_PY
    )
    process = subprocess.run(
        [sys.executable, "-c", code, "build_ext"], cwd=str(tmp_path), capture_output=True, text=True
    )
    assert process.returncode == 1
    version = "%d.%d" % sys.version_info[:2]
    assert process.stderr == (
        "veltrane builds for CPython 3.7 or newer, PyPy 3.9 or newer; this is GraalPy %s\n" % version
    )
