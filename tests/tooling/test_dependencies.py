"""Every dependency the installed package states has a lower bound.

`make test-oldest` (scripts/oldest-deps.sh) tests each at the oldest release
it allows; a dependency without a lower bound would allow releases that
nothing here has tested.
"""

import re
import sys

import pytest

metadata = pytest.importorskip("importlib.metadata") if sys.version_info >= (3, 8) else None
pytestmark = pytest.mark.skipif(metadata is None, reason="importlib.metadata is new in 3.8")

LOWER_BOUND = re.compile(r"(>=|==|~=)\s*[0-9]")


def test_every_dependency_has_a_lower_bound():
    requires = metadata.requires("veltrane")
    assert requires, "the installed veltrane states no dependency"
    unbounded = [line for line in requires if not LOWER_BOUND.search(line.split(";")[0])]
    assert not unbounded, "dependencies without a lower bound: %s" % unbounded
