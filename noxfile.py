"""Named jobs for veltrane, run with nox (`make nox` installs it into .venv/nox).

    nox -s tests            the test suite on every interpreter that is installed
    nox -s tests-3.7        ... on one of them (make test-all runs them all)
    nox -s coverage         line coverage of src/*.cpp under the suite, printed
    nox -s config           offline checks of the wheel build configuration

Each session has its own virtual environment in .nox/ (the venv backend,
which still makes environments for 3.7) and its own build directory in
build/nox-SESSION. The per-interpreter loop of `make test PY=3.X` keeps its
environments in .venv/ and is independent of these.
"""
import os
import pathlib
import re
import shutil
import subprocess

import nox

ROOT = pathlib.Path(__file__).parent
# The supported interpreters, as the Makefile lists them.
PYTHONS = re.search(r"^SUPPORTED_PYVERS := (.*)$", (ROOT / "Makefile").read_text(), re.MULTILINE).group(1).split()


def _put_interpreters_on_path():
    """Puts the directory of each interpreter that scripts/venv.sh finds (the
    one `make test PY=3.X` uses) first on PATH, where nox looks for python3.X:
    pyenv's shims there run only the versions that pyenv has selected."""
    found = []
    for version in PYTHONS:
        result = subprocess.run([str(ROOT / "scripts" / "venv.sh"), "--find", version],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if result.returncode == 0:
            found.append(os.path.dirname(result.stdout.strip()))
    os.environ["PATH"] = os.pathsep.join(found + [os.environ.get("PATH", "")])


_put_interpreters_on_path()

# The suite and the documents whose examples run as doctests with it.
TEST_PATHS = ["tests", "README.md", "docs"]

nox.options.default_venv_backend = "venv"
nox.options.reuse_existing_virtualenvs = True
# Only interpreters that are installed: this machine fetches no Python builds.
nox.options.download_python = "never"
nox.options.sessions = ["tests"]


def install_module(session, build_base, **env):
    """Installs the test requirements and the module, built in build_base."""
    session.install("-r", "requirements-test.txt")
    session.run("python", "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                "--force-reinstall", ".", env={"VELTRANE_BUILD_BASE": str(build_base), **env})


@nox.session(python=PYTHONS)
def tests(session):
    """The test suite; arguments after -- go to pytest."""
    install_module(session, ROOT / "build" / ("nox-" + session.name.replace("-", "_")))
    session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider", *session.posargs, *TEST_PATHS)


@nox.session(python="3.11")
def coverage(session):
    """Line coverage of the module's C++ sources under the test suite, from a
    gcov-instrumented GCC build; a figure to read, not a gate."""
    base = ROOT / "build" / "nox-coverage"
    # setup.py appends -cov to the build directory of a coverage build. The
    # counts of an earlier run would add up with this one's.
    shutil.rmtree(str(base) + "-cov", ignore_errors=True)
    session.install("gcovr==8.9")
    install_module(session, base, VELTRANE_COVERAGE="1", CC="gcc", CXX="g++")
    session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider", *session.posargs, *TEST_PATHS)
    session.run("gcovr", "--root", str(ROOT), "--filter", "src/", "--object-directory", str(base) + "-cov",
                "--txt", "--print-summary")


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
WORKFLOW = ROOT / ".github" / "workflows" / "wheels.yml"


# No interpreter named: nox's own, which is 3.11 or newer as cibuildwheel needs.
@nox.session
def config(session):
    """Checks what can be checked here of the wheel builds that run on hosted
    CI: the builds that cibuildwheel plans per platform, the workflow against
    its schema, and pyproject.toml against the packaging schemas."""
    # The cibuildwheel that the workflow pins, so both plan the same builds.
    pin = re.search(r"cibuildwheel==([\w.]+)", WORKFLOW.read_text()).group(1)
    session.install("cibuildwheel==" + pin, "check-jsonschema==0.40.0", "validate-pyproject[all]==0.27")
    session.run("validate-pyproject", "pyproject.toml")
    session.run("check-jsonschema", "--builtin-schema", "vendor.github-workflows", str(WORKFLOW))

    wrong = []
    for platform, tags in WHEEL_PLATFORMS.items():
        expected = {"cp%s-%s" % (py, tag) for py in WHEEL_PYTHONS for tag in tags}
        expected |= {"pp%s-%s" % (py, tag) for py in PYPY_WHEEL_PYTHONS for tag in tags if tag in PYPY_WHEEL_TAGS}
        # One identifier a line; cibuildwheel's notes (that it leaves out
        # macOS arm64's PyPy on this processor) are not.
        output = session.run("cibuildwheel", "--print-build-identifiers", "--platform", platform,
                             silent=True)
        listed = [line.strip() for line in output.splitlines() if re.fullmatch(r"(cp|pp)\d+-\w+", line.strip())]
        session.log("cibuildwheel %s, %s (%d): %s", pin, platform, len(listed), " ".join(listed))
        if set(listed) != expected or len(listed) != len(expected):
            wrong.append("%s: missing %s, unexpected %s" % (
                platform, sorted(expected - set(listed)) or "none", sorted(set(listed) - expected) or "none"))
    if wrong:
        session.error("cibuildwheel plans other builds than intended: " + "; ".join(wrong))
