"""What setup.py does to the build machine's link command and without a compiler.

The module must not carry the build machine's library directories: an
interpreter built with a shared library and an rpath puts -Wl,-rpath,DIR
into the link command that setuptools takes from it, and every wheel built
with that interpreter would keep DIR as its RUNPATH. And a build from the
sdist on a machine without a C++ compiler stops with one line that says what
to install, not with a compiler error. Both need the source tree's setup.py.
"""

import os
import runpy
import subprocess
import sys
import types

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP_PY = os.path.join(ROOT, "setup.py")

pytestmark = pytest.mark.skipif(not os.path.exists(SETUP_PY), reason="needs the source tree's setup.py")


@pytest.fixture(scope="module")
def setup_py():
    return types.SimpleNamespace(**runpy.run_path(SETUP_PY, run_name="veltrane_setup"))


@pytest.mark.parametrize(
    "command, kept",
    [
        # pyenv's LDSHARED for 3.7, the cause of the RUNPATH of its wheels.
        ("gcc -shared -L/p/lib -Wl,-rpath,/p/lib -L/p/lib -Wl,-rpath,/p/lib", "gcc -shared -L/p/lib -L/p/lib"),
        ("g++ -shared -Wl,-O1,-rpath=/p/lib,--as-needed", "g++ -shared -Wl,-O1,--as-needed"),
        ("g++ -shared -Wl,-rpath -Wl,/p/lib -Wl,--rpath=/q", "g++ -shared"),
        ("g++ -shared -Wl,-R,/p/lib -R /q/lib -R/r/lib -lm", "g++ -shared -lm"),
        ("g++ -shared -Wl,-z,relro -Wl,--as-needed", "g++ -shared -Wl,-z,relro -Wl,--as-needed"),
    ],
)
def test_link_command_keeps_no_run_path(setup_py, command, kept):
    assert setup_py.without_run_path(command.split()) == kept.split()


def test_missing_compiler_names_it_and_the_remedy(setup_py):
    found = {"gcc", "g++"}.__contains__
    which = lambda program: program if found(program) else None
    assert setup_py.missing_compiler([["gcc", "-O2"], ["g++"]], "linux", which) is None
    assert setup_py.missing_compiler([["CCACHE_DIR=/c", "gcc"]], "linux", which) is None
    message = setup_py.missing_compiler([["gcc", "-O2"], ["clang++", "-shared"]], "linux", which)
    assert message.startswith("veltrane: the C++ compiler 'clang++' was not found: install")
    assert "apt-get install g++" in message and "\n" not in message
    assert "xcode-select --install" in setup_py.missing_compiler([["c++"]], "darwin", which)


@pytest.mark.skipif(sys.platform != "linux", reason="the message checked is Linux's")
def test_build_without_the_compiler_stops_with_one_line(tmp_path):
    setuptools = pytest.importorskip("setuptools", minversion="61", reason="the build needs setuptools 61 or later")
    if int(setuptools.__version__.split(".")[0]) < 70:
        # Before 70.1 setuptools builds wheels with the wheel package.
        pytest.importorskip(
            "wheel", reason="setuptools %s builds wheels with the wheel package" % setuptools.__version__
        )
    missing = str(tmp_path / "no-such-compiler" / "c++")
    env = dict(os.environ, CXX=missing, VELTRANE_BUILD_BASE=str(tmp_path / "build"))
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "-q",
            "--no-deps",
            "--no-build-isolation",
            "-w",
            str(tmp_path / "wheels"),
            ROOT,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=env,
        timeout=300,
    )
    assert result.returncode != 0, result.stdout
    lines = [line.strip() for line in result.stdout.splitlines() if "veltrane: the C++ compiler" in line]
    assert lines == [
        "error: veltrane: the C++ compiler %r was not found: install a C++17 compiler "
        "(Debian, Ubuntu: apt-get install g++; Fedora: dnf install gcc-c++; Alpine: apk add g++) "
        "or set CXX to one, or install a veltrane wheel instead" % missing
    ], result.stdout
    # Stopped before compiling anything.
    assert not list((tmp_path / "build").rglob("*.o")), result.stdout
