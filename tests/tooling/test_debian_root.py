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
