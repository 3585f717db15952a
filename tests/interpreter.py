"""Which interpreter runs the suite, and the skips for what only CPython has.

Behaviour tests run everywhere. Tests of CPython's own machinery (reference
counts, _testcapi, sub-interpreters, the allocator hooks) are
skipped on PyPy, each with the reason, through the helpers here.
"""

import sys
import sysconfig

import pytest

ON_PYPY = sys.implementation.name == "pypy"
# A free-threaded interpreter (3.13t), GIL on or off.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Why each kind of machinery test cannot run on PyPy.
PYPY_LACKS = {
    "finalizers": "PyPy runs a finalizer at a later garbage collection, not when the last reference goes",
    "pythonapi": "PyPy's ctypes has no pythonapi to call the C API from Python code with",
    "refcount": "PyPy's objects are not reference counted; sys.getrefcount does not exist there",
    "testcapi": "PyPy's _testcapi is CPython's test module compiled at first import from a source "
    "Debian does not ship, and it reaches none of PyPy's own internals",
    "subinterpreters": "PyPy has one interpreter per process",
    "allocators": "PyPy has no allocator hooks to fail allocations with",
    "resident": "PyPy's garbage collector and JIT grow the heap on their own schedule, "
    "so the resident size says nothing about the module",
}


def cpython_only(what):
    """A skip marker for a test of CPython machinery `what` (a PYPY_LACKS key)."""
    return pytest.mark.skipif(ON_PYPY, reason=PYPY_LACKS[what])


def skip_module_on_pypy(what):
    """Skips the calling test module on PyPy, for the reason PYPY_LACKS[what]."""
    if ON_PYPY:
        pytest.skip(PYPY_LACKS[what], allow_module_level=True)


def import_testcapi():
    """CPython's _testcapi, or a skip (on PyPy, or a build without it)."""
    if ON_PYPY:
        pytest.skip(PYPY_LACKS["testcapi"])
    return pytest.importorskip("_testcapi")


# What differs on PyPy in behaviour, as docs/interpreters.md lists it.


def pypy_refuses_keyword(key):
    """PyPy's text when a call of a built-in function carries keyword name
    `key` that is not text: PyPy refuses it before the function runs."""
    return "builtin_function_or_method object keywords must be strings, not '%s'" % type(key).__name__


# PyPy's texts for a single-argument C function called another way; the
# host refuses these calls itself, on CPython with the texts of its own
# single-argument built-ins (math.sqrt), on PyPy with these.
PYPY_SINGLE_ARGUMENT_TEXTS = {
    "count": "{name}() takes exactly one argument ({given} given)",
    "keyword": "{name}() takes no keyword arguments",
}
