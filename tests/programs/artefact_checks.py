"""Checks of built release artefacts, each check a test of each artefact.

    VELTRANE_ARTEFACTS='dist/veltrane-0.3.0.tar.gz dist/veltrane-...whl' \\
        python tests/programs/artefact_checks.py [PYTEST_ARG...]

Run by `scripts/wheels.sh --check FILE...` (`make release`, and CI on the
sdist and wheel it builds) with the tools of .venv/release: twine,
auditwheel and the pyelftools it brings. The name keeps it out of the test
suite, which has no artefacts to look at. Every artefact gets:

- metadata: `twine check --strict`, the description rendered as an index
  would, and the file name's version is pyproject.toml's;
- metadata-version: the Metadata-Version that docs/releasing.md states for
  it (older on cp37 and cp38, whose setuptools is older), when the tree has
  that page;

every wheel:

- module: one extension module, veltrane, beside its type stubs;

and every Linux wheel, for each extension module inside it:

- run-path: no DT_RPATH or DT_RUNPATH, so the module looks for libraries
  nowhere the build machine chose;
- stripped: no symbol table and no debug sections;
- exports: PyInit_veltrane is the only symbol it defines for others;
- glibc: no symbol version of the C library newer than the manylinux tag
  promises (a `linux_*` wheel, not repaired, promises none);
- auditwheel: `auditwheel show` finds the wheel consistent with the tag its
  name carries, the most widely compatible one;
- size: the wheel and its module lie in the ranges that docs/wheels.md
  states, when the tree has that page.

The macOS and Windows wheels (cibuildwheel's, in the workflow) get the
metadata and module checks: the others read ELF files and glibc's tags.
"""

import glob
import os
import re
import subprocess
import sys
import tarfile
import zipfile

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARTEFACTS = sorted(os.environ.get("VELTRANE_ARTEFACTS", "").split())
WHEELS = [a for a in ARTEFACTS if a.endswith(".whl")]
LINUX_WHEELS = [w for w in WHEELS if "linux" in os.path.basename(w).rsplit("-", 1)[-1]]

# The glibc that each legacy manylinux name stands for.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def ids(paths):
    return [os.path.basename(p) for p in paths]


def project_version():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        return re.search(r'^version = "([^"]+)"$', f.read(), re.MULTILINE).group(1)


def platform_tags(wheel):
    """The platform tags of a wheel's file name: its last part, split at the dots."""
    return os.path.basename(wheel)[: -len(".whl")].split("-")[-1].split(".")


def glibc_of_tag(tag):
    """The glibc version (major, minor) that a platform tag promises to run
    on, or None for a tag that promises none (linux_x86_64)."""
    match = re.match(r"manylinux_(\d+)_(\d+)_", tag)
    if match:
        return int(match.group(1)), int(match.group(2))
    return LEGACY_TAGS.get(tag.split("_", 1)[0])


def normal_tag(tag):
    """A legacy manylinux tag under its glibc name: manylinux2014_x86_64 is
    manylinux_2_17_x86_64."""
    legacy, _, arch = tag.partition("_")
    if legacy in LEGACY_TAGS:
        return "manylinux_%d_%d_%s" % (LEGACY_TAGS[legacy] + (arch,))
    return tag


def promised_glibc(wheel):
    """The oldest glibc among the wheel's tags, which it must run on."""
    versions = [v for v in map(glibc_of_tag, platform_tags(wheel)) if v is not None]
    return min(versions) if versions else None


@pytest.fixture(scope="module", params=LINUX_WHEELS, ids=ids(LINUX_WHEELS))
def modules(request, tmp_path_factory):
    """(wheel, [(name, ELFFile), ...]) for each extension module in the wheel."""
    wheel = request.param
    out = tmp_path_factory.mktemp(os.path.basename(wheel).replace(".", "_"))
    found = []
    with zipfile.ZipFile(wheel) as z:
        for name in z.namelist():
            if name.endswith(".so"):
                path = z.extract(name, str(out))
                found.append((name, path))
    assert found, "%s holds no extension module" % wheel
    files = [open(path, "rb") for _, path in found]
    yield wheel, [(name, ELFFile(f)) for (name, _), f in zip(found, files)]
    for f in files:
        f.close()


@pytest.mark.parametrize("artefact", ARTEFACTS, ids=ids(ARTEFACTS))
def test_metadata(artefact):
    name = os.path.basename(artefact)
    version = project_version()
    assert name.startswith("veltrane-%s-" % version) or name == "veltrane-%s.tar.gz" % version, (
        "%s does not carry the version %s of pyproject.toml" % (name, version)
    )
    result = subprocess.run(
        [sys.executable, "-m", "twine", "check", "--strict", artefact],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("wheel", WHEELS, ids=ids(WHEELS))
def test_module(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    modules = [n for n in names if n.endswith((".so", ".pyd"))]
    assert len(modules) == 1 and modules[0].startswith("veltrane."), "%s holds %s" % (wheel, modules)
    assert "veltrane-stubs/__init__.pyi" in names, "%s holds no type stubs" % wheel


def stated_metadata_versions():
    """(cp37 and cp38's, every other file's) Metadata-Version, as docs/releasing.md
    states them, or None without that page."""
    path = os.path.join(ROOT, "docs", "releasing.md")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    match = re.search(r"cp37 and cp38 wheels carry Metadata-Version ([\d.]+)\b.*? every other file ([\d.]+)\b", text)
    assert match, "docs/releasing.md no longer states the files' Metadata-Version"
    return match.groups()


@pytest.mark.parametrize("artefact", ARTEFACTS, ids=ids(ARTEFACTS))
def test_metadata_version(artefact):
    stated = stated_metadata_versions()
    if stated is None:
        pytest.skip("no docs/releasing.md in this tree")
    name = os.path.basename(artefact)
    if name.endswith(".tar.gz"):
        with tarfile.open(artefact) as t:
            text = t.extractfile("%s/PKG-INFO" % name[: -len(".tar.gz")]).read().decode()
    else:
        with zipfile.ZipFile(artefact) as z:
            (metadata,) = [n for n in z.namelist() if n.endswith(".dist-info/METADATA")]
            text = z.read(metadata).decode()
    found = re.search(r"^Metadata-Version: (\S+)$", text, re.MULTILINE).group(1)
    old = name.split("-")[2:3] in (["cp37"], ["cp38"])
    expected = stated[0] if old else stated[1]
    assert found == expected, "%s has Metadata-Version %s; docs/releasing.md says %s" % (name, found, expected)


def test_run_path(modules):
    wheel, elves = modules
    for name, elf in elves:
        for section in elf.iter_sections():
            if isinstance(section, DynamicSection):
                paths = [
                    (t.entry.d_tag, getattr(t, "rpath", None) or getattr(t, "runpath", None))
                    for t in section.iter_tags()
                    if t.entry.d_tag in ("DT_RPATH", "DT_RUNPATH")
                ]
                assert not paths, "%s: %s" % (name, paths)


def test_stripped(modules):
    wheel, elves = modules
    for name, elf in elves:
        sections = [s.name for s in elf.iter_sections()]
        kept = [s for s in sections if s == ".symtab" or s.startswith((".debug", ".zdebug"))]
        assert not kept, "%s keeps %s" % (name, kept)


def test_exports(modules):
    wheel, elves = modules
    for name, elf in elves:
        dynsym = elf.get_section_by_name(".dynsym")
        exported = sorted(
            s.name
            for s in dynsym.iter_symbols()
            if s.name
            and s["st_shndx"] != "SHN_UNDEF"
            and s["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE")
            and s["st_other"]["visibility"] in ("STV_DEFAULT", "STV_PROTECTED")
        )
        assert exported == ["PyInit_veltrane"], "%s exports %s" % (name, exported)


def needed_glibc(elf):
    """The newest GLIBC_x.y symbol version that the module needs, or None."""
    newest = None
    for section in elf.iter_sections():
        if isinstance(section, GNUVerNeedSection):
            for _, auxiliaries in section.iter_versions():
                for aux in auxiliaries:
                    match = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.\d+)?", aux.name)
                    if match:
                        version = (int(match.group(1)), int(match.group(2)))
                        newest = max(newest, version) if newest else version
    return newest


def test_glibc(modules):
    wheel, elves = modules
    promised = promised_glibc(wheel)
    if promised is None:
        pytest.skip("%s promises no glibc version" % "-".join(platform_tags(wheel)))
    for name, elf in elves:
        needed = needed_glibc(elf)
        assert needed is None or needed <= promised, "%s needs GLIBC_%d.%d; the tag promises %d.%d" % (
            (name,) + needed + promised
        )


def test_auditwheel(modules):
    wheel, _ = modules
    result = subprocess.run(
        [os.path.join(os.path.dirname(sys.executable), "auditwheel"), "show", wheel],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    assert result.returncode == 0, result.stdout
    text = " ".join(result.stdout.split())
    match = re.search(r'is consistent with the following platform tag: "([^"]+)"', text)
    assert match, result.stdout
    consistent = normal_tag(match.group(1))
    tags = [normal_tag(t) for t in platform_tags(wheel)]
    if promised_glibc(wheel) is None:
        # A wheel not repaired (linux_x86_64) promises no C library, which
        # any manylinux tag of its processor agrees with.
        assert consistent.endswith(tags[0][len("linux") :]), result.stdout
        return
    assert consistent in tags, result.stdout
    # And it is the most widely compatible of them: the one the wheel promises.
    assert glibc_of_tag(consistent) == promised_glibc(wheel), result.stdout


def stated_ranges():
    """The size ranges in kB that docs/wheels.md states for every wheel, from
    the sentence 'Every wheel that `make release` builds, ... is A to B kB,
    its module C to D kB'."""
    path = os.path.join(ROOT, "docs", "wheels.md")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    match = re.search(
        r"Every wheel that `make release` builds[^.]*? is ([\d.]+) to ([\d.]+) kB, "
        r"its module ([\d.]+) to ([\d.]+) kB",
        text,
    )
    assert match, "docs/wheels.md no longer states every wheel's size and its module's"
    low, high, module_low, module_high = map(float, match.groups())
    return (low, high), (module_low, module_high)


def test_size(modules):
    wheel, elves = modules
    ranges = stated_ranges()
    if ranges is None:
        pytest.skip("no docs/wheels.md in this tree")
    (low, high), (module_low, module_high) = ranges
    size = os.path.getsize(wheel) / 1000
    assert low <= size <= high, "%s is %.1f kB; docs/wheels.md says %g to %g kB" % (wheel, size, low, high)
    for name, elf in elves:
        elf.stream.seek(0, os.SEEK_END)
        module = elf.stream.tell() / 1000
        assert module_low <= module <= module_high, "%s is %.1f kB; docs/wheels.md says %g to %g kB" % (
            name,
            module,
            module_low,
            module_high,
        )


def test_artefacts_given():
    assert ARTEFACTS, "no artefacts: set VELTRANE_ARTEFACTS to the files to check"
    missing = [a for a in ARTEFACTS if not glob.glob(a)]
    assert not missing, "missing: %s" % missing


if __name__ == "__main__":
    # The checks are this file's tests, apart from the suite and its
    # conftest.py (which imports the module).
    sys.exit(
        pytest.main(["-p", "no:cacheprovider", "--noconftest", "-q", "-rs", os.path.abspath(__file__)] + sys.argv[1:])
    )
