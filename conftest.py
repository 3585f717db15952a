"""Doctest settings for the examples of README.md and docs/ that `make test`
runs (--doctest-glob in pyproject.toml)."""

import doctest
import hashlib
import sys

# Marks an example whose output is CPython's own: PyPy words it or does it
# its own way (docs/interpreters.md lists how), so there it is skipped. The
# tests check what PyPy gives instead.
CPYTHON_ONLY = doctest.register_optionflag("CPYTHON_ONLY")
# Marks an example that calls hashlib.scrypt, which an interpreter's hashlib
# lacks when its OpenSSL binding has none (PyPy 3.9's): skipped there, and
# the page shows the pbkdf2_hmac way beside it.
NEEDS_SCRYPT = doctest.register_optionflag("NEEDS_SCRYPT")

SKIPPED = [
    flag
    for flag, skip in (
        (CPYTHON_ONLY, sys.implementation.name == "pypy"),
        (NEEDS_SCRYPT, not hasattr(hashlib, "scrypt")),
    )
    if skip
]


def pytest_collection_modifyitems(items):
    if not SKIPPED:
        return
    for item in items:
        test = getattr(item, "dtest", None)
        for example in test.examples if test is not None else ():
            if any(example.options.get(flag) for flag in SKIPPED):
                example.options[doctest.SKIP] = True
