"""Doctest settings for the examples of README.md and docs/ that `make test`
runs (--doctest-glob in pyproject.toml)."""

import doctest
import sys

# Marks an example whose output is CPython's own: PyPy words it or does it
# its own way (docs/interpreters.md lists how), so there it is skipped. The
# tests check what PyPy gives instead.
CPYTHON_ONLY = doctest.register_optionflag("CPYTHON_ONLY")


def pytest_collection_modifyitems(items):
    if sys.implementation.name != "pypy":
        return
    for item in items:
        test = getattr(item, "dtest", None)
        for example in test.examples if test is not None else ():
            if example.options.get(CPYTHON_ONLY):
                example.options[doctest.SKIP] = True
