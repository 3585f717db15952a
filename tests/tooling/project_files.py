"""The project's own scripts, loaded as modules by the tooling tests."""

import importlib.util
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_script(path, name, where="a wheel's test copy"):
    """The module of ROOT/`path` under `name`; skips the calling test module
    where the tree has no such file (`where` says which trees those are)."""
    script = os.path.join(ROOT, path)
    if not os.path.exists(script):
        pytest.skip("no %s in this tree (%s)" % (path, where), allow_module_level=True)
    spec = importlib.util.spec_from_file_location(name, script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
