"""docs/building.md's "What we wrote and why" gives every script of scripts/
and .ci/ a row with its reason, and names no script that is gone.

The directories are read when the test runs, so a script added without a
row fails here. A copy of the suite without the source tree (a wheel's test
run, or the sdist's) has nothing to compare.
"""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILDING = os.path.join(ROOT, "docs", "building.md")
DIRECTORIES = ("scripts", ".ci")

# The sdist carries docs/ and some of scripts/, but no .ci/: only a checkout
# has every script.
pytestmark = pytest.mark.skipif(
    not all(os.path.isdir(os.path.join(ROOT, d)) for d in DIRECTORIES), reason="needs the whole source tree"
)


def script_rows():
    """{path: reason} from the section's table: a row may name several
    scripts in its first cell, which share the reason."""
    with open(BUILDING, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## What we wrote and why\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert section, "docs/building.md has no section 'What we wrote and why'"
    rows = {}
    for line in section.group(1).splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) != 2 or set(cells[0]) <= set("-: "):
            continue
        for path in re.findall(r"`([^`]+)`", cells[0]):
            rows[path] = cells[1]
    return rows


def scripts():
    found = set()
    for directory in DIRECTORIES:
        for name in os.listdir(os.path.join(ROOT, directory)):
            path = os.path.join(directory, name)
            if os.path.isfile(os.path.join(ROOT, path)) and not name.startswith("."):
                found.add(path)
    return found


def test_every_script_has_a_row_with_its_reason():
    rows = script_rows()
    missing = sorted(scripts() - set(rows))
    assert not missing, "docs/building.md's 'What we wrote and why' has no row for: %s" % ", ".join(missing)
    assert all(rows[path] for path in scripts()), "a row without its reason"


def test_every_row_names_a_script_that_exists():
    gone = sorted(path for path in script_rows() if path.split("/")[0] in DIRECTORIES and path not in scripts())
    assert not gone, "docs/building.md's 'What we wrote and why' names scripts that are gone: %s" % ", ".join(gone)
