"""The documents and the metadata state the same interpreters and version.

The Makefile's SUPPORTED_PYVERS is the one list of CPython versions that
the project supports; the README, docs/, the trove classifiers, the
cibuildwheel matrix and the newest CHANGELOG release all restate it, and
each place below must agree with it. The same goes for the version: the
newest CHANGELOG release is the one in pyproject.toml, and every file name
that the documents quote carries it. Only CPython versions are compared
(3.X, cp3X): other implementations' rows and classifiers are left alone.

A copy of the suite without the source tree (a wheel's test run) has
nothing to compare.
"""
import glob
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(
    not os.path.exists(os.path.join(ROOT, "Makefile")), reason="needs the source tree")

NUMBER_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen"]

# Where a document states the whole supported range: each match of the
# pattern (groups: first and last version) must be the oldest and newest
# supported version. A pattern that matches nothing fails too, so that
# rewording a sentence does not quietly drop its check.
FULL_RANGES = [
    ("README.md", r"\bCPython (3\.\d+) to (3\.\d+)\b"),
    ("README.md", r"`PY=3\.X` picks another interpreter \((3\.\d+) to (3\.\d+)\b"),
    ("docs/wheels.md", r"one wheel per interpreter from (3\.\d+) to (3\.\d+)"),
    ("docs/wheels.md", r"every interpreter from (3\.\d+) \([^)]*\) to (3\.\d+)"),
    ("docs/building.md", r"Linux x86-64 wheels for (3\.\d+) to (3\.\d+)"),
    # The platform table's rows for this machine's own processor.
    ("docs/building.md", r"\| Linux x86-64[^|]*\| [^|]+ \| (3\.\d+)-(3\.\d+) \| built and tested here"),
    ("docs/development.md", r"every interpreter from (3\.\d+) to (3\.\d+)"),
    ("docs/interpreters.md", r"make test-all +# (3\.\d+) to (3\.\d+)"),
]
# Where a document names the wheel tags of the range: cp37 to cp315.
TAG_RANGES = [
    ("README.md", r"`(cp3\d+)` to `(cp3\d+)`"),
]
# Where a document counts the interpreters in words: "all nine interpreters".
COUNTS = ["README.md", "docs/*.md"]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def prose(path):
    """The file's text with every run of white space as one space, so that a
    sentence matches wherever its lines break."""
    return " ".join(read(path).split())


def key(version):
    return tuple(int(part) for part in version.split("."))


@pytest.fixture(scope="module")
def supported():
    match = re.search(r"^SUPPORTED_PYVERS\s*:?=\s*(.+)$", read("Makefile"), re.MULTILINE)
    versions = match.group(1).split()
    assert versions == sorted(versions, key=key), "SUPPORTED_PYVERS is not in order"
    return versions


def tag(version):
    return "cp" + version.replace(".", "")


@pytest.mark.parametrize("path, pattern", FULL_RANGES)
def test_stated_ranges_are_the_supported_range(supported, path, pattern):
    found = re.findall(pattern, prose(path))
    assert found, "%s no longer says %r: reword the check with the text" % (path, pattern)
    for first, last in found:
        assert (first, last) == (supported[0], supported[-1]), "%s: %s to %s" % (path, first, last)


@pytest.mark.parametrize("path, pattern", TAG_RANGES)
def test_stated_tag_ranges_are_the_supported_range(supported, path, pattern):
    found = re.findall(pattern, prose(path))
    assert found, "%s no longer says %r" % (path, pattern)
    for first, last in found:
        assert (first, last) == (tag(supported[0]), tag(supported[-1]))


def test_readme_table_has_a_row_per_supported_interpreter(supported):
    rows = re.findall(r"^\| (3\.\d+) \| 3\.\d+\.\d+ \|", read("README.md"), re.MULTILINE)
    assert rows == supported


def test_interpreter_counts_in_words(supported):
    for pattern in COUNTS:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            for word in re.findall(r"\ball (\w+) interpreters\b", prose(path)):
                if word in NUMBER_WORDS:
                    assert NUMBER_WORDS.index(word) == len(supported), "%s: all %s interpreters" % (path, word)


def test_classifiers_name_the_supported_versions(supported):
    classifiers = re.findall(r'"Programming Language :: Python :: (3\.\d+)"', read("pyproject.toml"))
    assert classifiers == supported


def test_cibuildwheel_builds_end_at_the_newest(supported):
    build = re.search(r"^build = \[(.*)\]$", read("pyproject.toml"), re.MULTILINE).group(1)
    tags = re.findall(r'"(cp3\d+)-\*"', build)
    all_tags = [tag(v) for v in supported]
    # cibuildwheel starts later than the project (3.9); from there it builds every one.
    assert tags and tags == all_tags[all_tags.index(tags[0]):], tags


def _releases():
    return re.findall(r"^## (\d+\.\d+\.\d+) \((\d{4}-\d\d-\d\d)\)$", read("CHANGELOG.md"), re.MULTILINE)


def test_newest_release_is_the_version_and_names_the_range(supported):
    version = re.search(r'^version = "([^"]+)"$', read("pyproject.toml"), re.MULTILINE).group(1)
    releases = _releases()
    assert releases and releases[0][0] == version
    text = read("CHANGELOG.md")
    newest = text[text.index("## %s (" % version):]
    newest = newest[:newest.index("\n## ", 1)] if "\n## " in newest[1:] else newest
    ranges = re.findall(r"\b(3\.\d+)(?: to |-|\u2013)(3\.\d+)\b", " ".join(newest.split()))
    assert (supported[0], supported[-1]) in ranges, "the %s entry names no %s to %s" % (
        version, supported[0], supported[-1])
    # Changes made since then go under "Unreleased", above it; a release
    # that has just been dated has none yet.
    if "## Unreleased" in text:
        assert text.index("## Unreleased") < text.index("## %s (" % version)


def test_quoted_file_names_carry_the_version():
    version = re.search(r'^version = "([^"]+)"$', read("pyproject.toml"), re.MULTILINE).group(1)
    for path in ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        for quoted in re.findall(r"veltrane-(\d+\.\d+\.\d+)[-.]", read(path)):
            assert quoted == version, "%s quotes veltrane-%s" % (path, quoted)
