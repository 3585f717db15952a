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
from project_files import ROOT, load_script

pytestmark = pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, "Makefile")), reason="needs the source tree")

NUMBER_WORDS = [
    "zero",
    "one",
    "two",
    "three",
    "four",
    "five",
    "six",
    "seven",
    "eight",
    "nine",
    "ten",
    "eleven",
    "twelve",
    "thirteen",
    "fourteen",
    "fifteen",
]

# Where a document states the whole supported range: each match of the
# pattern (groups: first and last version) must be the oldest and newest
# supported version. A pattern that matches nothing fails too, so that
# rewording a sentence does not quietly drop its check.
FULL_RANGES = [
    ("README.md", r"\bCPython (3\.\d+) to (3\.\d+)\b"),
    ("docs/index.md", r"\bCPython (3\.\d+) to (3\.\d+)\b"),
    ("docs/interpreters.md", r"\bCPython (3\.\d+) to (3\.\d+) on Linux"),
    ("docs/wheels.md", r"one wheel per interpreter from (3\.\d+) to (3\.\d+)"),
    ("docs/wheels.md", r"every interpreter from (3\.\d+) \([^)]*\) to (3\.\d+)"),
    ("docs/building.md", r"Linux x86-64 wheels for (3\.\d+) to (3\.\d+)"),
    # The platform table's rows for this machine's own processor.
    ("docs/building.md", r"\| Linux x86-64[^|]*\| [^|]+ \| (3\.\d+)-(3\.\d+) \| built and tested here"),
    ("CONTRIBUTING.md", r"every interpreter from (3\.\d+) to (3\.\d+)"),
    ("docs/interpreters.md", r"make test-all +# (3\.\d+) to (3\.\d+)"),
]
# Where a document names the wheel tags of the range: cp37 to cp315.
TAG_RANGES = [
    ("docs/getting-started.md", r"`(cp3\d+)` to `(cp3\d+)`"),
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


def test_interpreter_table_has_a_row_per_supported_interpreter(supported):
    rows = re.findall(r"^\| (3\.\d+) \| 3\.\d+\.\d+ \|", read("docs/interpreters.md"), re.MULTILINE)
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


def test_classifiers_name_the_systems_whose_wheels_are_uploaded():
    # An uploaded file's metadata cannot change: the systems are the
    # platform families of the table that upload-set holds the upload to.
    table = load_script("scripts/supported_wheels.py", "supported_wheels")
    uploaded = {table.SYSTEMS[family.split("_")[0]] for family in table.supported_table(ROOT)}
    assert set(re.findall(r'"(Operating System :: [^"]+)"', read("pyproject.toml"))) == uploaded


def test_cibuildwheel_builds_end_at_the_newest(supported):
    build = re.search(r"^build = \[(.*)\]$", read("pyproject.toml"), re.MULTILINE).group(1)
    tags = re.findall(r'"(cp3\d+)-\*"', build)
    all_tags = [tag(v) for v in supported]
    # cibuildwheel starts later than the project (3.9); from there it builds every one.
    assert tags and tags == all_tags[all_tags.index(tags[0]) :], tags


def _releases():
    return re.findall(r"^## (\d+\.\d+\.\d+) \((\d{4}-\d\d-\d\d)\)$", read("CHANGELOG.md"), re.MULTILINE)


def test_newest_release_is_the_version_and_names_the_range(supported):
    version = re.search(r'^version = "([^"]+)"$', read("pyproject.toml"), re.MULTILINE).group(1)
    releases = _releases()
    assert releases and releases[0][0] == version
    text = read("CHANGELOG.md")
    newest = text[text.index("## %s (" % version) :]
    newest = newest[: newest.index("\n## ", 1)] if "\n## " in newest[1:] else newest
    ranges = re.findall(r"\b(3\.\d+)(?: to |-|\u2013)(3\.\d+)\b", " ".join(newest.split()))
    assert (supported[0], supported[-1]) in ranges, "the %s entry names no %s to %s" % (
        version,
        supported[0],
        supported[-1],
    )
    # Changes made since then go under "Unreleased", above it; a release
    # that has just been dated has none yet.
    if "## Unreleased" in text:
        assert text.index("## Unreleased") < text.index("## %s (" % version)


def test_quoted_file_names_carry_the_version():
    version = re.search(r'^version = "([^"]+)"$', read("pyproject.toml"), re.MULTILINE).group(1)
    for path in ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        for quoted in re.findall(r"veltrane-(\d+\.\d+\.\d+)[-.]", read(path)):
            assert quoted == version, "%s quotes veltrane-%s" % (path, quoted)


# The benchmark figures of docs/benchmarks.md come from the recorded runs,
# benchmarks/results-PY.json (make bench RECORD=1): the CPython table's
# cells are those records, and each range of the summary at the top of the
# page holds every recorded figure it speaks for, no wider than rounding to
# a round number needs (between 0.7 times the smallest and 1.4 times the
# largest). A new record, or a changed page, that no longer agrees fails.
INTEGER_CASES = [
    "display_time(0)",
    "display_time(60)",
    "display_time(3661)",
    "display_time(all units, None)",
    "display_time(-1)",
]
CRYPTO_FUNCTIONS = ("get_password_hash", "gen_auth_token", "decrypt_auth_token")


def _record(name):
    import json

    with open(os.path.join(ROOT, "benchmarks", "results-%s.json" % name), encoding="utf-8") as f:
        return {case["case"]: case for case in json.load(f)["cases"]}


def _recorded(names, cases, value):
    figures = []
    for name in names:
        record = _record(name)
        figures += [value(record[case]) for case in cases(record)]
    return figures


def _crypto(record):
    return [case for case in record if case.split("(")[0] in CRYPTO_FUNCTIONS]


def _failures(record):
    return [case for case in record if case.startswith("fail:")]


# The records stay out of the sdist, whose copy of this file then has
# nothing to compare the figures with.
needs_records = pytest.mark.skipif(
    not glob.glob(os.path.join(ROOT, "benchmarks", "results-*.json")), reason="needs the benchmark records"
)

CPYTHON_3_9_ON = ["3.11", "3.13", "3.14", "3.15"]
CPYTHON_ALL = ["3.7"] + CPYTHON_3_9_ON
PYPY = ["pypy3.9", "pypy3.11"]
SUMMARY_RANGES = [
    (
        r"on plain integers is (\d+) to (\d+) times faster than the same function written in Python from 3\.9 on",
        CPYTHON_3_9_ON,
        lambda r: INTEGER_CASES,
        lambda c: 1 / c["ratio"],
    ),
    (r"and (\d+) to (\d+) times on 3\.7;", ["3.7"], lambda r: INTEGER_CASES, lambda c: 1 / c["ratio"]),
    (
        r"on floats it is (\d+) to (\d+) times faster",
        CPYTHON_ALL,
        lambda r: ["display_time(3661.5)"],
        lambda c: 1 / c["ratio"],
    ),
    (
        r"a short phrase costs ([\d.]+) to ([\d.]+) times as much",
        CPYTHON_ALL,
        lambda r: INTEGER_CASES,
        lambda c: c["floor_ratio"],
    ),
    (
        r"a float phrase ([\d.]+) to ([\d.]+) times",
        CPYTHON_ALL,
        lambda r: ["display_time(3661.5)"],
        lambda c: c["floor_ratio"],
    ),
    (
        r"cost: ([\d.]+) to ([\d.]+) times those calls written as bare statements",
        CPYTHON_ALL,
        _crypto,
        lambda c: c["floor_ratio"],
    ),
    (
        r"A failing call costs at most ()([\d.]+) times the Python version's failure",
        CPYTHON_ALL,
        _failures,
        lambda c: c["ratio"],
    ),
    (
        r"`display_time` costs ([\d.]+) to ([\d.]+) times the plain-Python function on small integers",
        PYPY,
        lambda r: INTEGER_CASES,
        lambda c: c["ratio"],
    ),
    (r"the token functions and the digest ([\d.]+) to ([\d.]+) times \(every", PYPY, _crypto, lambda c: c["ratio"]),
    (r"a failing call (\d+) to (\d+) times\.", PYPY, _failures, lambda c: c["ratio"]),
]


@needs_records
@pytest.mark.parametrize(
    "pattern, names, cases, value", SUMMARY_RANGES, ids=[pattern[:40] for pattern, *_ in SUMMARY_RANGES]
)
def test_performance_summary_holds_the_recorded_figures(pattern, names, cases, value):
    text = prose("docs/benchmarks.md")
    summary = text[: text.index("## Benchmarks")]
    match = re.search(pattern, summary)
    assert match, "docs/benchmarks.md no longer says %r: reword the check with the text" % pattern
    low, high = (float(group) if group else None for group in match.groups())
    figures = _recorded(names, cases, value)
    assert figures
    if low is not None:
        assert 0.7 * min(figures) <= low <= min(figures), (low, min(figures))
    assert max(figures) <= high <= 1.4 * max(figures), (high, max(figures))


def _time(seconds):
    if seconds < 1e-6:
        return "%d ns" % round(seconds * 1e9)
    if seconds < 1e-3:
        return "%.2f \u00b5s" % (seconds * 1e6)
    return "%.2f ms" % (seconds * 1e3)


@needs_records
def test_benchmark_table_is_the_records():
    text = read("docs/benchmarks.md")
    rows = [line for line in text[text.index("## Latest figures") :].splitlines() if line.startswith("|")]
    columns = [cell.strip() for cell in rows[0].strip("|").split("|")][1:]
    records = {name: _record(name) for name in columns}
    checked = 0
    for row in rows[2:]:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        case = cells[0].strip("`")
        if case not in records[columns[0]]:
            break  # the end of the table
        for name, cell in zip(columns, cells[1:]):
            recorded = records[name][case]
            expected = "%s, %.2f" % (_time(recorded["veltrane"]["median"]), recorded["ratio"])
            if recorded.get("floor_ratio") is not None:
                expected += " (%.2f)" % recorded["floor_ratio"]
            assert cell == expected, "%s on %s: the page says %r, the record %r" % (case, name, cell, expected)
            checked += 1
    assert checked >= 5 * len(columns), "the table of docs/benchmarks.md was not found whole"


def test_stated_module_size_holds_this_build():
    # docs/wheels.md gives the stripped module's size for the x86-64 CPython
    # builds of the wheels, made with GCC; the module this suite imports must
    # lie within it when it is such a build (a sanitized, debug or coverage
    # build keeps its symbols, and Clang's code is of another size, as is a
    # free-threaded build's, whose reference counting is longer; a debug
    # interpreter builds the module with its assertions and lock record).
    import platform
    import sys
    import sysconfig

    import veltrane

    found = re.search(r"that module is (\d+) to (\d+) kB on x86-64 CPython", prose("docs/wheels.md"))
    assert found, "docs/wheels.md no longer states the module's size"
    with open(veltrane.__file__, "rb") as f:
        data = f.read()
    if (
        sys.implementation.name != "cpython"
        or platform.machine() != "x86_64"
        or b".symtab" in data
        or b".debug_info" in data
        or b"clang version" in data
        or sysconfig.get_config_var("Py_GIL_DISABLED")
        or hasattr(sys, "gettotalrefcount")
    ):
        pytest.skip(
            "the stated size is that of a stripped release CPython module for x86-64, built with GCC, with the GIL"
        )
    low, high = (int(group) * 1000 for group in found.groups())
    assert low <= len(data) <= high, "the module is %d bytes; docs/wheels.md says %s to %s kB" % (
        len(data),
        found.group(1),
        found.group(2),
    )


def _pins():
    """{where: cryptography release} of cryptography-constraints.txt: PyPy 3.9,
    PyPy 3.11 and macOS x86-64, the names the install lines give them."""
    text = read("cryptography-constraints.txt")
    pins = {
        "PyPy " + python: release
        for release, python in re.findall(
            r"^cryptography==(\S+); implementation_name == 'pypy' and python_version == '(3\.\d+)'$", text, re.MULTILINE
        )
    }
    pins.update(
        ("macOS x86-64", release)
        for release in re.findall(
            r"^cryptography==(\S+); sys_platform == 'darwin' and platform_machine == 'x86_64'$", text, re.MULTILINE
        )
    )
    assert sorted(pins) == ["PyPy 3.11", "PyPy 3.9", "macOS x86-64"], pins
    return pins


@pytest.mark.parametrize("path", ["README.md", "docs/getting-started.md"])
def test_install_lines_are_the_pins(path):
    lines = re.findall(
        r'^pip install --only-binary cryptography veltrane "cryptography==(\S+)" +# (PyPy 3\.\d+|macOS x86-64)$',
        read(path),
        re.MULTILINE,
    )
    assert dict((where, release) for release, where in lines) == _pins() and len(lines) == 3, lines


def test_the_readme_gives_a_clone_its_two_commands():
    # Below the package description's end, for the repository's page: each
    # command a target of the Makefile, and make test the suite that CI's
    # suite jobs run too.
    readme = read("README.md")
    end = readme.index("<!-- The package description ends here")
    section = re.search(r"^## Work on a clone\n(.*?)(?=^## )", readme[end:], re.MULTILINE | re.DOTALL)
    assert section, "the README has no 'Work on a clone' section below the package description"
    commands = re.findall(r"^make (\w+)\b", section.group(1), re.MULTILINE)
    assert commands == ["demo", "test"], commands
    targets = re.findall(r"^([a-z-]+):", read("Makefile"), re.MULTILINE)
    assert set(commands) <= set(targets)
    assert not re.search(r"^make ", readme[:end], re.MULTILINE)
    # CI's jobs are the repository's, not the sdist's.
    if os.path.exists(os.path.join(ROOT, ".ci", "jobs.mk")):
        suite_jobs = r"^\$\(TESTS\): test-%:\n\t\$\(job\) \$\(M\) test PY=\$\* "
        assert re.search(suite_jobs, read(".ci/jobs.mk"), re.MULTILINE)


def test_contributing_lists_every_make_target_as_make_help_does():
    """CONTRIBUTING.md's table of targets is the Makefile's `##` help of each
    rule, every target in the Makefile's order, word for word."""
    targets = re.findall(r"^([A-Za-z0-9_-]+):[^=\n]*## (.*)$", read("Makefile"), re.MULTILINE)
    rows = re.findall(r"^\| `make ([A-Za-z0-9_-]+)` \| (.*) \|$", read("CONTRIBUTING.md"), re.MULTILINE)
    assert rows == targets
