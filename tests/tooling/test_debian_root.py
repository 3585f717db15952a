"""scripts/debian-root.sh refuses what it cannot make before it makes anything."""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "debian-root.sh")

pytestmark = pytest.mark.skipif(
    not os.path.exists(SCRIPT) or shutil.which("bash") is None, reason="needs the clone's scripts/ and bash"
)


@pytest.mark.parametrize(
    "args, message, known",
    [
        (["--arch", "mips"], "unknown ARCH 'mips'; known:", "arm64"),
        (["--arch", ""], "unknown ARCH ''; known:", "s390x"),
        (["--suite", "hamm"], "unknown SUITE 'hamm'; known:", "trixie"),
    ],
)
def test_unknown_processor_or_release_is_refused_before_anything_is_made(tmp_path, args, message, known):
    cache = tmp_path / "roots"
    env = dict(os.environ, VELTRANE_ROOT_CACHE=str(cache))
    result = subprocess.run(["bash", SCRIPT, *args, "setup"], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert message in result.stderr
    # The message names what it does know.
    assert known in result.stderr.split("known:")[1]
    assert not cache.exists()


def run_script(tmp_path, *args, script=SCRIPT):
    env = dict(os.environ, VELTRANE_ROOT_CACHE=str(tmp_path / "roots"))
    return subprocess.run(["bash", script, *args], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "args, known",
    [
        (["build", "3.12t"], "3.13t 3.13t-tsan"),
        (["build", ""], "3.13t 3.13t-tsan"),
        (["build", "3.14"], "3.13t 3.13t-tsan"),
        (["--arch", "arm64", "build", "3.13t"], "nothing"),
        (["--suite", "trixie", "build", "3.13t"], "nothing"),
    ],
)
def test_build_refuses_what_the_root_does_not_build_before_anything_is_made(tmp_path, args, known):
    result = run_script(tmp_path, *args)
    assert result.returncode != 0
    assert "builds no Python" in result.stderr
    assert result.stderr.rstrip().endswith("it builds: " + known)
    assert not (tmp_path / "roots").exists()


@pytest.mark.parametrize(
    "args, has",
    [
        (["has", "3.13t"], True),
        (["has", "3.13t-tsan"], True),
        (["has", "3.14t"], False),
        (["--arch", "i386", "has", "3.13t"], False),
        (["--suite", "trixie", "has", "3.13t"], False),
    ],
)
def test_free_threaded_builds_belong_to_the_amd64_unstable_root(tmp_path, args, has):
    # `has` only looks: it makes no root.
    assert (run_script(tmp_path, *args).returncode == 0) is has
    assert not (tmp_path / "roots").exists()


FREE_THREADED = os.path.join(os.path.dirname(SCRIPT), "free-threaded.sh")
VENV = os.path.join(os.path.dirname(SCRIPT), "venv.sh")


@pytest.mark.skipif(os.geteuid() != 0, reason="free-threaded.sh runs as root only")
@pytest.mark.parametrize("args", [["check", "3.13"], ["build", "3.13d"], ["check"]])
def test_free_threaded_script_refuses_unknown_builds(tmp_path, args):
    result = run_script(tmp_path, *args, script=FREE_THREADED)
    assert result.returncode != 0
    assert "unknown PYVER" in result.stderr and "3.13t-tsan" in result.stderr


@pytest.mark.parametrize("name, valid", [("3.13t", True), ("3.13t-tsan", True), ("3.13x", False), ("3.13-tsan", False)])
def test_venv_names_of_free_threaded_builds(tmp_path, name, valid):
    # A valid name is looked for (found or not); an invalid one is a usage error.
    result = run_script(tmp_path, "--find", name, script=VENV)
    assert (result.returncode != 2) is valid, result.stderr
