"""The supported table: which files a release of veltrane uploads.

Imported by scripts/wheel-config.py (`make config`, which holds the
workflow's two routes to this table) and by scripts/release.py (the publish
job's upload-set, which holds the files to it). The standard library alone,
on any Python from 3.7 on: the publish job runs it with no pip.

A file is known by its identifier: a wheel by its interpreter (the python
tag, with a `t` for a free-threaded ABI: cp37, cp314t, pp311) and its
platform family (manylinux_x86_64, macosx_arm64, win_amd64), as
cibuildwheel names its builds, so that a manylinux_2_17 or a macosx_11_0
wheel is the one planned whatever its tag's version; the sdist by "sdist".
"""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROJECT = "veltrane"
SDIST = "sdist"

# The platform families of the table, and the trove classifier that names
# each one's system: the classifiers name exactly the systems uploaded.
SYSTEMS = {
    "manylinux": "Operating System :: POSIX :: Linux",
    "macosx": "Operating System :: MacOS",
    "win": "Operating System :: Microsoft :: Windows",
}


class Malformed(ValueError):
    """A file name that is neither a wheel's nor the sdist's."""


def supported_cpythons(root=ROOT):
    """cp37 ... cp315, from the Makefile's SUPPORTED_PYVERS."""
    with open(os.path.join(root, "Makefile"), encoding="utf-8") as f:
        match = re.search(r"^SUPPORTED_PYVERS := (.+)$", f.read(), re.MULTILINE)
    return ["cp" + v.replace(".", "") for v in match.group(1).split()]


# The wheels uploaded for each platform family. Linux x86_64 has every
# supported interpreter; from 3.9 on elsewhere, as cibuildwheel and
# setup-python's arm64 builds start there. The free-threaded 3.14
# everywhere; PyPy 3.11 wherever cryptography has a PyPy wheel for users to
# install (not macOS x86_64), PyPy 3.9 on Linux x86_64.
def supported_table(root=ROOT):
    cpython = supported_cpythons(root)
    from_39 = cpython[cpython.index("cp39") :]
    return {
        "manylinux_x86_64": cpython + ["cp314t", "pp39", "pp311"],
        "manylinux_aarch64": from_39 + ["cp314t", "pp311"],
        "macosx_x86_64": from_39 + ["cp314t"],
        "macosx_arm64": from_39 + ["cp314t", "pp311"],
        "win_amd64": from_39 + ["cp314t", "pp311"],
    }


def planned(root=ROOT):
    """The identifiers of every file a release uploads: each wheel's and the sdist."""
    wheels = {"%s-%s" % (py, family) for family, pys in supported_table(root).items() for py in pys}
    return wheels | {SDIST}


def _family(platform):
    """manylinux_x86_64 of manylinux_2_17_x86_64 or manylinux2014_x86_64,
    macosx_arm64 of macosx_11_0_arm64; win_amd64 as it is."""
    match = re.fullmatch(r"(manylinux)(?:_\d+_\d+|\d+)_(\w+)|(macosx)_\d+_\d+_(\w+)|(win_\w+)", platform)
    if not match:
        return None
    if match.group(1):
        return "manylinux_" + match.group(2)
    if match.group(3):
        return "macosx_" + match.group(4)
    return match.group(5)


def identify(name):
    """(project, version, identifier) of a wheel's or the sdist's file name;
    Malformed, with a message that names the file, for anything else."""
    if name.endswith(".tar.gz"):
        project, dash, version = name[: -len(".tar.gz")].rpartition("-")
        if not dash or not project or not version:
            raise Malformed("%s: not an sdist's name (PROJECT-VERSION.tar.gz)" % name)
        return project, version, SDIST
    if not name.endswith(".whl"):
        raise Malformed("%s: neither a wheel nor an sdist" % name)
    parts = name[: -len(".whl")].split("-")
    if len(parts) not in (5, 6) or not all(parts):
        raise Malformed("%s: not a wheel's name (PROJECT-VERSION-PYTHON-ABI-PLATFORM.whl)" % name)
    project, version, python, abi, platforms = parts[0], parts[1], parts[-3], parts[-2], parts[-1]
    # A tag outside the table's families stands for itself (any, linux_x86_64).
    families = {_family(p) or p for p in platforms.split(".")}
    if len(families) != 1:
        raise Malformed("%s: the platform tags %s are not of one platform family" % (name, platforms))
    interpreter = python + "t" if abi == python + "t" else python
    return project, version, "%s-%s" % (interpreter, families.pop())


def file_pattern(identifier, version):
    """The file name, as a glob pattern, that an identifier stands for."""
    if identifier == SDIST:
        return "%s-%s.tar.gz" % (PROJECT, version)
    interpreter, family = identifier.split("-", 1)
    python, abi = (interpreter[:-1], interpreter) if interpreter.endswith("t") else (interpreter, "*")
    system, _, machine = family.partition("_")
    platform = {"manylinux": "manylinux*_", "macosx": "macosx_*_"}.get(system, system + "_") + machine
    return "%s-%s-%s-%s-%s.whl (%s)" % (PROJECT, version, python, abi, platform, identifier)
