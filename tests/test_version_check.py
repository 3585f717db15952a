"""The load-time check of the interpreter version the module was built for.

The module compares the major and minor version it was built against with the
running interpreter's, in full: 3.1 and 3.11 differ, and so do 3.11 and 3.12.
These tests compile a private copy of the module that claims another build
version and load it in a fresh interpreter.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = [os.path.join(ROOT, "src", name) for name in ("veltrane.cpp", "duration.cpp", "digest.cpp", "tokens.cpp")]
RUNNING = "%d.%d" % sys.version_info[:2]


def _compiler():
    return os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or not _compiler() or not all(os.path.exists(s) for s in SOURCES),
    reason="builds a copy with a GNU-style compiler command on Linux, from the module's sources",
)


def build_claiming(tmp_path, major, minor):
    """Builds the module into tmp_path as if for interpreter major.minor."""
    target = tmp_path / ("veltrane" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [
        _compiler(),
        "-std=c++17",
        "-shared",
        "-fPIC",
        "-O0",
        "-I" + sysconfig.get_paths()["include"],
        "-DVELTRANE_BUILD_MAJOR=%d" % major,
        "-DVELTRANE_BUILD_MINOR=%d" % minor,
        *SOURCES,
        "-o",
        str(target),
    ]
    subprocess.run(command, check=True)
    return tmp_path


def run(directory, code, *options):
    return subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        cwd=str(directory),
        capture_output=True,
        text=True,
        timeout=120,
    )


def claimed_versions():
    major, minor = sys.version_info[:2]
    # A one-digit minor that is the prefix of a two-digit one, which a
    # three-character comparison would take for equal (3.1 for 3.11), and the
    # neighbouring minor versions.
    claims = [(major, minor + 1), (major, minor - 1)]
    if minor >= 10:
        claims.append((major, minor // 10))
    return claims


@pytest.mark.parametrize("major, minor", claimed_versions())
def test_mismatch_warns_with_both_versions_in_full(tmp_path, major, minor):
    directory = build_claiming(tmp_path, major, minor)
    result = run(
        directory,
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import veltrane
        print([(w.category.__name__, str(w.message)) for w in caught
               if issubclass(w.category, RuntimeWarning)])
        print(veltrane.display_time(3661))
    """,
    )
    assert result.returncode == 0, result.stderr
    expected = (
        "RuntimeWarning",
        "compiletime version %d.%d of module 'veltrane' does not match runtime version %s" % (major, minor, RUNNING),
    )
    assert result.stdout.splitlines() == [repr([expected]), "1 hour, 1 minute"]


def test_mismatch_as_error_fails_the_import_with_the_warning_alone(tmp_path):
    directory = build_claiming(tmp_path, sys.version_info[0], sys.version_info[1] + 1)
    result = run(
        directory,
        """
        import sys, traceback
        try:
            import veltrane
        except RuntimeWarning as e:
            names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
            print("init veltrane" in names, "veltrane" in sys.modules)
    """,
        "-W",
        "error::RuntimeWarning",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False"]


def test_matching_version_loads_silently(tmp_path):
    directory = build_claiming(tmp_path, *sys.version_info[:2])
    result = run(directory, "import veltrane", "-W", "error::RuntimeWarning")
    assert result.returncode == 0, result.stderr
    assert "RuntimeWarning" not in result.stderr
