"""Shared fixtures: state that tests rebind, and fresh interpreters for the
load-time behaviour (which can only be seen once per process)."""

import builtins
import os
import subprocess
import sys
import textwrap

import pytest

import veltrane

# The deliberate parts of the suite (the markers of pyproject.toml), by file
# under tests/, so that a runner selects one with -m and names no path. A
# test that its file's marker must not cover is named in MARK_EXCEPTIONS.
MARKED_FILES = {
    "slow": ["test_version_check.py", "test_nomemory.py", "tooling/test_build_flags.py"],
    # Not the loading tests, which start fresh interpreters that valgrind does
    # not follow, nor the thread stress, which valgrind's one thread at a time
    # makes take minutes.
    "memcheck": [
        "test_refleaks.py",
        "test_properties.py",
        "test_display_time.py",
        "test_binding.py",
        "test_names.py",
        "test_traceback.py",
        "test_digest.py",
        "test_tokens.py",
    ],
    "sanitizer_probe": ["test_digest.py"],
}
MARK_EXCEPTIONS = {
    # Switches threads as often as it can.
    "memcheck": ["test_names.py::test_calls_interleaved_with_rebinding"],
}
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.hookimpl(tryfirst=True)  # before -m deselects
def pytest_collection_modifyitems(items):
    for item in items:
        path = os.path.relpath(str(item.path), TESTS).replace(os.sep, "/")
        test = path + "::" + item.nodeid.split("::", 1)[-1]
        for marker, files in MARKED_FILES.items():
            if path in files and not any(test.startswith(t) for t in MARK_EXCEPTIONS.get(marker, ())):
                item.add_marker(marker)


def _restore(namespace, saved, keep_order):
    """Puts `namespace` back to the bindings in `saved` (the same objects)."""
    unchanged = list(namespace) == list(saved) and all(namespace[name] is value for name, value in saved.items())
    if unchanged:
        return
    if keep_order:
        # A name deleted and bound again would otherwise move to the end.
        namespace.clear()
        namespace.update(saved)
        return
    for name in [name for name in namespace if name not in saved]:
        del namespace[name]
    for name, value in saved.items():
        if namespace.get(name, saved) is not value:
            namespace[name] = value


@pytest.fixture
def namespace():
    """The module's namespace; every binding (and its order) is put back."""
    ns = vars(veltrane)
    saved = dict(ns)
    try:
        yield ns
    finally:
        _restore(ns, saved, keep_order=True)


@pytest.fixture
def builtins_namespace():
    """The builtins module's namespace; names added or rebound are put back."""
    ns = vars(builtins)
    saved = dict(ns)
    try:
        yield ns
    finally:
        _restore(ns, saved, keep_order=False)


@pytest.fixture
def raised():
    """raised(f, *args, **kwargs): the exception that the call raises."""

    def call(function, *args, **kwargs):
        try:
            function(*args, **kwargs)
        except BaseException as exc:  # whatever the host raises
            return exc
        raise AssertionError("expected %r to raise" % (function,))

    return call


@pytest.fixture(scope="session")
def module_file():
    """The built extension file that the tests import."""
    return os.path.abspath(veltrane.__file__)


@pytest.fixture(scope="session")
def site_dir():
    """The directory from which `cryptography` (and its helpers) import."""
    import cryptography

    return os.path.dirname(os.path.dirname(os.path.abspath(cryptography.__file__)))


_CRYPTOGRAPHY_IN_SUBINTERPRETER = r'''
import _testcapi
_testcapi.run_in_subinterp("""
import os
try:
    import cryptography.hazmat.primitives.ciphers
except ImportError as exc:
    os.write(1, str(exc).encode())
""")
'''


@pytest.fixture(scope="session")
def cryptography_loads_first_in_subinterpreter():
    """Skips a test that needs the module to load in a sub-interpreter before
    the main interpreter has imported `cryptography`. Some `cryptography`
    releases (43.0.0, the oldest the package allows) refuse that themselves
    with an ImportError from the bindings they are built with, before the
    module has any say."""
    pytest.importorskip("_testcapi")
    process = subprocess.run(
        [sys.executable, "-c", _CRYPTOGRAPHY_IN_SUBINTERPRETER], capture_output=True, text=True, timeout=120
    )
    assert process.returncode == 0, process.stderr
    if process.stdout:
        import cryptography

        pytest.skip(
            "cryptography %s does not load in a sub-interpreter first: %s" % (cryptography.__version__, process.stdout)
        )


@pytest.fixture
def run_python(tmp_path):
    """run_python(code, *argv, flags=(), check=True): runs `code` in a fresh
    interpreter and returns the finished process (text output).

    It runs in an empty directory, so that it imports the module the tests
    import and not a build lying in the working directory. With `check`, the
    run must exit with status 0; the code reports failure through assert
    statements, so their messages show up in the failure.
    """
    workdir = tmp_path / "cwd"
    workdir.mkdir()

    def run(code, *argv, flags=(), check=True):
        process = subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code), *argv],
            cwd=str(workdir),
            capture_output=True,
            text=True,
            timeout=120,
        )
        if check:
            assert process.returncode == 0, "exit status %d\n--- stdout\n%s\n--- stderr\n%s" % (
                process.returncode,
                process.stdout,
                process.stderr,
            )
        return process

    return run
