#!/usr/bin/env python3
"""Offline checks of the wheel builds that run on hosted CI (make config).

    .venv/config/bin/python scripts/wheel-config.py

Checks what can be checked here: the builds that cibuildwheel plans for
each platform against the intended list below, the workflow against its
schema, and pyproject.toml against the packaging schemas. Runs in the tool
environment .venv/config (requirements-config.txt), whose cibuildwheel must
be the one that .github/workflows/wheels.yml pins, so both plan the same
builds.
"""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BIN = pathlib.Path(sys.executable).parent
WORKFLOW = ROOT / ".github" / "workflows" / "wheels.yml"

# What cibuildwheel is to build: CPython 3.9 to 3.15 on these platform tags,
WHEEL_PYTHONS = ["39", "310", "311", "312", "313", "314", "315"]
WHEEL_PLATFORMS = {
    "linux": ["manylinux_x86_64", "manylinux_aarch64", "musllinux_x86_64"],
    "macos": ["macosx_x86_64", "macosx_arm64"],
    "windows": ["win_amd64"],
}
# And PyPy 3.11 on these: no musllinux PyPy, and macOS arm64's PyPy is
# planned only on an arm64 machine (cibuildwheel cannot cross-build PyPy).
PYPY_WHEEL_PYTHONS = ["311"]
PYPY_WHEEL_TAGS = ["manylinux_x86_64", "manylinux_aarch64", "macosx_x86_64", "win_amd64"]


def run(*command, capture=False):
    print("config: " + " ".join(command), flush=True)
    result = subprocess.run(
        [str(BIN / command[0]), *command[1:]], cwd=str(ROOT), text=True, stdout=subprocess.PIPE if capture else None
    )
    if result.returncode != 0:
        sys.exit("config: %s failed (exit %d)" % (command[0], result.returncode))
    return result.stdout


def main():
    pin = re.search(r"cibuildwheel==([\w.]+)", WORKFLOW.read_text()).group(1)
    installed = subprocess.run(
        [sys.executable, "-c", "from importlib.metadata import version; print(version('cibuildwheel'))"],
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    ).stdout.strip()
    if installed != pin:
        sys.exit("config: the workflow pins cibuildwheel %s, requirements-config.txt gives %s" % (pin, installed))
    run("validate-pyproject", "pyproject.toml")
    run("check-jsonschema", "--builtin-schema", "vendor.github-workflows", str(WORKFLOW))

    wrong = []
    for platform, tags in WHEEL_PLATFORMS.items():
        expected = {"cp%s-%s" % (py, tag) for py in WHEEL_PYTHONS for tag in tags}
        expected |= {"pp%s-%s" % (py, tag) for py in PYPY_WHEEL_PYTHONS for tag in tags if tag in PYPY_WHEEL_TAGS}
        # One identifier a line; cibuildwheel's notes (that it leaves out
        # macOS arm64's PyPy on this processor) are not.
        output = run("cibuildwheel", "--print-build-identifiers", "--platform", platform, capture=True)
        listed = [line.strip() for line in output.splitlines() if re.fullmatch(r"(cp|pp)\d+-\w+", line.strip())]
        print("config: cibuildwheel %s, %s (%d): %s" % (pin, platform, len(listed), " ".join(listed)))
        if set(listed) != expected or len(listed) != len(expected):
            wrong.append(
                "%s: missing %s, unexpected %s"
                % (platform, sorted(expected - set(listed)) or "none", sorted(set(listed) - expected) or "none")
            )
    if wrong:
        sys.exit("config: cibuildwheel plans other builds than intended: " + "; ".join(wrong))
    print("config: passed")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUTF8", "1")
    sys.exit(main())
