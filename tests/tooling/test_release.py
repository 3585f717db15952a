"""scripts/release.py: what make release refuses before it builds, the tag
it makes after, and the publish job's choice of files, on throwaway trees
and with the date given, so that the results hold on any day."""

import datetime
import hashlib
import importlib.util
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "release.py")
if not os.path.exists(SCRIPT):
    pytest.skip("no scripts/release.py in this tree (a wheel's test copy)", allow_module_level=True)
if shutil.which("git") is None:
    pytest.skip("no git", allow_module_level=True)

spec = importlib.util.spec_from_file_location("release_script", SCRIPT)
release = importlib.util.module_from_spec(spec)
spec.loader.exec_module(release)

TODAY = datetime.date(2031, 5, 6)


def git(tree, *args):
    env = dict(
        os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t"
    )
    return subprocess.run(
        ["git", "-C", str(tree)] + list(args), check=True, env=env, stdout=subprocess.PIPE, text=True
    ).stdout.strip()


def write(tree, version="1.2.0", heading="## 1.2.0 (2031-05-06)"):
    (tree / "pyproject.toml").write_text('[project]\nname = "veltrane"\nversion = "%s"\n' % version)
    (tree / "CHANGELOG.md").write_text(
        "# Changelog\n\nIntro.\n\n%s\n\n- A change.\n\n## 1.1.0 (2031-01-01)\n" % heading
    )


@pytest.fixture
def tree(tmp_path):
    write(tmp_path)
    git(tmp_path, "init", "-q")
    git(tmp_path, "add", ".")
    git(tmp_path, "commit", "-qm", "one")
    return tmp_path


def commit(tree, message):
    (tree / "file").write_text(message)
    git(tree, "add", ".")
    git(tree, "commit", "-qm", message)


def test_an_agreeing_tree_dated_today_passes(tree):
    assert release.preflight(str(tree), TODAY) == []


@pytest.mark.parametrize(
    "version, heading, reason",
    [
        ("1.3.0", "## 1.2.0 (2031-05-06)", "pyproject.toml says 1.3.0, the newest heading of CHANGELOG.md 1.2.0"),
        ("1.2.0", "## 1.2.0", "the heading of 1.2.0 has no date"),
        ("1.2.0", "## 1.2.0 (2031-05-05)", "dates 1.2.0 2031-05-05; today (UTC) is 2031-05-06"),
        ("1.2.0", "## Unreleased", "is not '## VERSION (YYYY-MM-DD)'"),
    ],
)
def test_refuses_a_version_or_date_that_disagrees(tree, version, heading, reason):
    write(tree, version, heading)
    git(tree, "commit", "-qam", "edit")
    reasons = release.preflight(str(tree), TODAY)
    assert len(reasons) == 1 and reason in reasons[0], reasons


def test_ci_compares_only_the_version_on_any_day(tree):
    later = TODAY + datetime.timedelta(days=40)
    assert release.preflight(str(tree), later, check_date=False) == []
    (tree / "CHANGELOG.md").write_text("# Changelog\n\n## 1.2.0\n")  # undated and not committed: still fine
    assert release.preflight(str(tree), later, check_date=False) == []
    write(tree, "1.3.0")
    assert "says 1.3.0" in release.preflight(str(tree), later, check_date=False)[0]


def test_refuses_changed_tracked_files(tree):
    (tree / "CHANGELOG.md").write_text((tree / "CHANGELOG.md").read_text() + "- Another.\n")
    (reason,) = release.preflight(str(tree), TODAY)
    assert "tracked files differ from the commit" in reason and "CHANGELOG.md" in reason


def test_tag_made_once_and_refused_on_another_commit(tree):
    assert release.make_tag(str(tree)) == 0
    head = git(tree, "rev-parse", "HEAD")
    assert git(tree, "cat-file", "-t", "v1.2.0") == "tag"  # annotated
    assert git(tree, "rev-parse", "v1.2.0^{commit}") == head
    # Again on the same commit: a release run a second time passes.
    assert release.preflight(str(tree), TODAY) == [] and release.make_tag(str(tree)) == 0
    commit(tree, "two")
    (reason,) = release.preflight(str(tree), TODAY)
    assert "the tag v1.2.0 already names commit %s" % head in reason
    with pytest.raises(release.Refused, match="already names commit"):
        release.make_tag(str(tree))


def test_the_command_line_takes_today_from_the_option(tree, monkeypatch):
    monkeypatch.setattr(release, "ROOT", str(tree))
    assert release.main(["preflight", "--today", "2031-05-06"]) == 0
    assert release.main(["preflight", "--today", "2031-05-07"]) == 1
    assert release.main(["preflight", "--today", "2031-05-07", "--ci"]) == 0


# --- the files to upload ------------------------------------------------------

SDIST, WHEEL, MAC = (
    "veltrane-1.2.0.tar.gz",
    "veltrane-1.2.0-cp37-cp37m-manylinux_2_17_x86_64.whl",
    ("veltrane-1.2.0-cp313-cp313-macosx_11_0_arm64.whl"),
)


@pytest.fixture
def jobs(tmp_path):
    """Two jobs' artifacts, each of its files with its SHA256SUMS."""
    for job, names in (("linux", [SDIST, WHEEL]), ("mac", [MAC])):
        (tmp_path / job).mkdir()
        for name in names:
            (tmp_path / job / name).write_bytes(name.encode())
        release.write_sums(str(tmp_path / job), [str(tmp_path / job / n) for n in names])
    return tmp_path


def upload(jobs, tag="v1.2.0"):
    return release.upload_set([str(jobs / "linux"), str(jobs / "mac")], tag, str(jobs / "upload"), "1.2.0")


def test_upload_takes_exactly_the_listed_files(jobs):
    assert (jobs / "linux" / "SHA256SUMS").read_text() == "".join(
        "%s  %s\n" % (hashlib.sha256(n.encode()).hexdigest(), n) for n in sorted([SDIST, WHEEL])
    )
    assert upload(jobs) == sorted([SDIST, WHEEL, MAC])
    assert sorted(os.listdir(str(jobs / "upload"))) == sorted([SDIST, WHEEL, MAC])


def test_upload_refuses_a_tag_that_is_not_the_version(jobs):
    with pytest.raises(release.Refused, match="the tag v1.2.1 is not v1.2.0"):
        upload(jobs, "v1.2.1")


def changed_file(jobs):
    (jobs / "mac" / MAC).write_bytes(b"other bytes")


def unlisted_file(jobs):
    (jobs / "mac" / "veltrane-1.2.0-cp39-cp39-win_amd64.whl").write_bytes(b"x")


def listed_twice(jobs):
    shutil.copy(str(jobs / "linux" / WHEEL), str(jobs / "mac" / WHEEL))
    release.write_sums(str(jobs / "mac"), [str(jobs / "mac" / n) for n in (MAC, WHEEL)])


def no_sums(jobs):
    (jobs / "mac" / "SHA256SUMS").unlink()


def missing_file(jobs):
    (jobs / "linux" / WHEEL).unlink()


def other_version(jobs):
    name = "veltrane-1.1.0-cp38-cp38-manylinux_2_17_x86_64.whl"
    (jobs / "mac" / name).write_bytes(b"old")
    release.write_sums(str(jobs / "mac"), [str(jobs / "mac" / n) for n in (MAC, name)])


@pytest.mark.parametrize(
    "change, problem",
    [
        (changed_file, "differs from the hash in"),
        (unlisted_file, "veltrane-1.2.0-cp39-cp39-win_amd64.whl is in no SHA256SUMS"),
        (listed_twice, "is listed by"),
        (no_sums, "has no SHA256SUMS"),
        (missing_file, "which is not there"),
        (other_version, "is not version 1.2.0"),
    ],
)
def test_upload_refuses_anything_else_and_uploads_nothing(jobs, change, problem):
    change(jobs)
    with pytest.raises(release.Refused, match="nothing is uploaded") as refused:
        upload(jobs)
    assert problem in str(refused.value)
    assert not (jobs / "upload").exists()
