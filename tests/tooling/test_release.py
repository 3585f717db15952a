"""scripts/release.py: what make release refuses before it builds, the tag
it makes after, and the publish job's choice of files, on throwaway trees
and with the date given, so that the results hold on any day."""

import datetime
import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import time
import zipfile

import pytest
from project_files import ROOT, load_script

release = load_script("scripts/release.py", "release_script")
if shutil.which("git") is None:
    pytest.skip("no git", allow_module_level=True)

TODAY = datetime.date(2031, 5, 6)
ADDRESS = "https://example.invalid/veltrane/security/advisories/new"
URLS = '[project.urls]\nRepository = "https://example.invalid/veltrane"\n'


def git(tree, *args):
    env = dict(
        os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t"
    )
    return subprocess.run(
        ["git", "-C", str(tree)] + list(args), check=True, env=env, stdout=subprocess.PIPE, text=True
    ).stdout.strip()


def write(tree, version="1.2.0", heading="## 1.2.0 (2031-05-06)", address=ADDRESS, urls=URLS):
    (tree / "pyproject.toml").write_text('[project]\nname = "veltrane"\nversion = "%s"\n\n%s' % (version, urls))
    (tree / "CHANGELOG.md").write_text(
        "# Changelog\n\nIntro.\n\n%s\n\n- A change.\n\n## 1.1.0 (2031-01-01)\n" % heading
    )
    (tree / "SECURITY.md").write_text(
        "# Security policy\n\n## Reporting\n\nReport privately at %s.\n\n## After a report\n\nSee %s.\n"
        % (address, "https://example.invalid/elsewhere" if not address else "above")
    )


@pytest.fixture
def tree(tmp_path):
    write(tmp_path)
    (tmp_path / ".gitignore").write_text("*.o\n/build/\n")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "module.cpp").write_text("int f();\n")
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


def test_rehearsal_compares_only_the_version_on_any_day(tree):
    later = TODAY + datetime.timedelta(days=40)
    assert release.preflight(str(tree), later, rehearsal=True) == []
    (tree / "CHANGELOG.md").write_text("# Changelog\n\n## 1.2.0\n")  # undated and not committed: still fine
    assert release.preflight(str(tree), later, rehearsal=True) == []
    write(tree, "1.3.0")
    assert "says 1.3.0" in release.preflight(str(tree), later, rehearsal=True)[0]


def no_address(tree):
    write(tree, address="")
    git(tree, "commit", "-qam", "no address")


def no_urls(tree):
    write(tree, urls="")
    git(tree, "commit", "-qam", "no urls")


def changed_file(tree):
    (tree / "CHANGELOG.md").write_text((tree / "CHANGELOG.md").read_text() + "- Another.\n")


def untracked_file(tree):
    (tree / "src" / "untracked_extra.cpp").write_text("int g();\n")


def ignored_file(tree):
    (tree / "src" / "stray.o").write_bytes(b"\x7fELF")


def lightweight_tag(tree):
    git(tree, "tag", "v1.2.0")


@pytest.mark.parametrize(
    "change, reason",
    [
        (no_address, "SECURITY.md: the Reporting section names no address"),
        (no_urls, "pyproject.toml has no [project.urls]"),
        (changed_file, "the tree differs from the commit (changed or untracked files):\n   M CHANGELOG.md"),
        (
            untracked_file,
            "the tree differs from the commit (changed or untracked files):\n  ?? src/untracked_extra.cpp",
        ),
        (ignored_file, "ignored files in src/ and veltrane-stubs/, where a build would take them:\n  src/stray.o"),
        (lightweight_tag, "the tag v1.2.0 on this commit is a lightweight tag"),
    ],
)
def test_a_real_release_refuses_what_a_rehearsal_lets_through(tree, change, reason):
    change(tree)
    reasons = release.preflight(str(tree), TODAY)
    assert len(reasons) == 1 and reason in reasons[0], reasons
    assert release.preflight(str(tree), TODAY, rehearsal=True) == []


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


def test_tag_refuses_a_lightweight_tag_on_the_commit(tree):
    lightweight_tag(tree)
    with pytest.raises(release.Refused, match="lightweight tag, not the release's annotated one"):
        release.make_tag(str(tree))
    assert git(tree, "cat-file", "-t", "v1.2.0") == "commit"


def test_the_command_line_takes_today_from_the_option(tree, monkeypatch):
    monkeypatch.setattr(release, "ROOT", str(tree))
    assert release.main(["preflight", "--today", "2031-05-06"]) == 0
    assert release.main(["preflight", "--today", "2031-05-07"]) == 1
    assert release.main(["preflight", "--today", "2031-05-07", "--rehearsal"]) == 0


# --- make release: the rehearsal by name, and nothing built after a refusal ---

STUB = """#!/bin/sh
echo "wheels.sh $*" >>"$(dirname "$0")/../built"
"""


@pytest.fixture
def release_tree(tree):
    """The tree with the Makefile and release scripts, and a scripts/wheels.sh
    that only notes that it was called."""
    if shutil.which("make") is None:
        pytest.skip("no make")
    (tree / "scripts").mkdir()
    for name in ("Makefile", "scripts/release.py", "scripts/supported_wheels.py"):
        shutil.copy(os.path.join(ROOT, name), str(tree / name))
    (tree / "scripts" / "wheels.sh").write_text(STUB)
    (tree / "scripts" / "wheels.sh").chmod(0o755)
    (tree / ".gitignore").write_text("*.o\n/built\n")
    git(tree, "add", ".")
    git(tree, "commit", "-qm", "scripts")
    return tree


def make_release(tree, *settings, env=None):
    environment = dict(os.environ, **(env or {}))
    # make is the system's, not a program under test: the sanitizer runtimes
    # that the sanitized suite preloads stay out of it (AddressSanitizer's
    # string checks stop make itself while it reads the Makefile).
    for name in ("CI", "VELTRANE_REHEARSAL", "MAKEFLAGS", "MAKELEVEL", "LD_PRELOAD"):
        environment.pop(name, None)
    environment.update(env or {})
    result = subprocess.run(
        ["make", "--no-print-directory", "release", "RELEASE_PYVERS=3.11"] + list(settings),
        cwd=str(tree),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    built = tree / "built"
    return result.returncode, result.stdout, built.read_text() if built.exists() else ""


@pytest.mark.parametrize("ci", ["CI=1", "CI=yes", "CI=true"])
def test_ci_changes_nothing_a_dirty_tree_stops_at_preflight(release_tree, ci):
    untracked_file(release_tree)
    code, out, built = make_release(release_tree, ci)
    assert code != 0 and "the tree differs from the commit" in out, out
    assert built == "", "a build started after the refusal"


def test_the_rehearsal_is_asked_for_by_name_on_the_command_line(release_tree):
    untracked_file(release_tree)
    code, out, built = make_release(release_tree, "VELTRANE_REHEARSAL=1")
    assert code == 0 and "no tag" in out, out
    assert built == "wheels.sh --release 3.11\n"
    assert git(release_tree, "tag") == ""
    (release_tree / "built").unlink()
    for settings, env in (([], {"VELTRANE_REHEARSAL": "1"}), (["VELTRANE_REHEARSAL=yes"], None)):
        code, out, built = make_release(release_tree, *settings, env=env)
        assert code != 0 and "make: VELTRANE_REHEARSAL " in out and built == "", out


def test_a_real_release_builds_then_tags(release_tree):
    # The date is today's for the Makefile's own run of preflight.
    today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    write(release_tree, heading="## 1.2.0 (%s)" % today)
    git(release_tree, "commit", "-qam", "today")
    code, out, built = make_release(release_tree)
    assert code == 0 and "release: tagged" in out, out
    assert built == "wheels.sh --release 3.11\n"
    assert git(release_tree, "cat-file", "-t", "v1.2.0") == "tag"


# --- the sdist of the commit, the same bytes from each build ------------------


def test_the_export_and_the_sdist_check_leave_out_untracked_and_ignored_files(tree, tmp_path_factory):
    untracked_file(tree)
    ignored_file(tree)
    export = tmp_path_factory.mktemp("export")
    release.export_commit(str(tree), str(export))
    files = sorted(str(p.relative_to(export)) for p in export.rglob("*") if p.is_file())
    assert files == [".gitignore", "CHANGELOG.md", "SECURITY.md", "pyproject.toml", "src/module.cpp"]
    # What `graft src` of the work tree would give, beside what the build adds.
    made = tmp_path_factory.mktemp("sdist") / "veltrane-1.2.0.tar.gz"
    with tarfile.open(str(made), "w:gz") as tar:
        for name in ["src/module.cpp", "src/untracked_extra.cpp", "src/stray.o", "pyproject.toml"]:
            tar.add(str(tree / name), "veltrane-1.2.0/" + name)
        for name in ["PKG-INFO", "setup.cfg", "veltrane.egg-info/SOURCES.txt"]:
            info = tarfile.TarInfo("veltrane-1.2.0/" + name)
            tar.addfile(info, io.BytesIO(b""))
    assert release.sdist_strays(str(made), str(tree)) == ["src/untracked_extra.cpp", "src/stray.o"]


def archive(path, members, stamp):
    """A wheel or an sdist of members {name: bytes}, in the order given, dated stamp."""
    if path.name.endswith(".whl"):
        with zipfile.ZipFile(str(path), "w") as z:
            for name, data in members.items():
                z.writestr(zipfile.ZipInfo(name, time.gmtime(stamp)[:6]), data)
    else:
        with tarfile.open(str(path), "w:gz") as tar:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size, info.mtime, info.uid, info.uname = len(data), stamp, 1000, "someone"
                tar.addfile(info, io.BytesIO(data))


@pytest.mark.parametrize(
    "name, members",
    [
        (
            "veltrane-1.2.0-cp37-cp37m-linux_x86_64.whl",
            {
                "veltrane-1.2.0.dist-info/RECORD": b"r",
                "veltrane.so": b"\x7fELF",
                "veltrane-1.2.0.dist-info/WHEEL": b"w",
            },
        ),
        ("veltrane-1.2.0.tar.gz", {"veltrane-1.2.0/setup.py": b"s", "veltrane-1.2.0/PKG-INFO": b"p"}),
    ],
)
def test_two_builds_of_other_times_and_orders_give_the_same_bytes(tmp_path, name, members):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    archive(tmp_path / "a" / name, members, 1700000000)
    archive(tmp_path / "b" / name, dict(reversed(list(members.items()))), 1800000000)
    assert release.compare(str(tmp_path / "a"), str(tmp_path / "b")) != []
    for side in "ab":
        release.normalise(str(tmp_path / side / name), 1600000000)
    assert release.compare(str(tmp_path / "a"), str(tmp_path / "b")) == []
    # The difference that remains is named by member and byte.
    changed = dict(members)
    first = sorted(changed)[0]
    changed[first] = changed[first] + b"!"
    archive(tmp_path / "b" / name, changed, 1600000000)
    release.normalise(str(tmp_path / "b" / name), 1600000000)
    (problem,) = release.compare(str(tmp_path / "a"), str(tmp_path / "b"))
    assert problem.startswith("%s: member %s differs from byte %d on" % (name, first, len(members[first]))), problem
    if name.endswith(".whl"):
        with zipfile.ZipFile(str(tmp_path / "a" / name)) as z:
            assert z.namelist()[-1].endswith(".dist-info/RECORD")


# --- the files to upload ------------------------------------------------------

SDIST, WHEEL, MAC = (
    "veltrane-1.2.0.tar.gz",
    "veltrane-1.2.0-cp37-cp37m-manylinux_2_17_x86_64.whl",
    "veltrane-1.2.0-cp313-cp313-macosx_11_0_arm64.whl",
)
PLAN = {"sdist", "cp37-manylinux_x86_64", "cp313-macosx_arm64"}


@pytest.fixture
def jobs(tmp_path):
    """Two jobs' artifacts, each of its files with its SHA256SUMS."""
    for job, names in (("linux", [SDIST, WHEEL]), ("mac", [MAC])):
        (tmp_path / job).mkdir()
        for name in names:
            (tmp_path / job / name).write_bytes(name.encode())
        release.write_sums(str(tmp_path / job), [str(tmp_path / job / n) for n in names])
    return tmp_path


def upload(jobs, tag="v1.2.0", plan=PLAN):
    return release.upload_set([str(jobs / "linux"), str(jobs / "mac")], tag, str(jobs / "upload"), "1.2.0", plan)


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


def listed(jobs, *names):
    """The mac job's files become MAC and these, each listed."""
    for name in names:
        (jobs / "mac" / name).write_bytes(name.encode())
    release.write_sums(str(jobs / "mac"), [str(jobs / "mac" / n) for n in (MAC,) + names])


def unlisted_file(jobs):
    (jobs / "mac" / "veltrane-1.2.0-cp39-cp39-win_amd64.whl").write_bytes(b"x")


def listed_twice(jobs):
    shutil.copy(str(jobs / "linux" / WHEEL), str(jobs / "mac" / WHEEL))
    release.write_sums(str(jobs / "mac"), [str(jobs / "mac" / n) for n in (MAC, WHEEL)])


def no_sums(jobs):
    (jobs / "mac" / "SHA256SUMS").unlink()


def missing_file(jobs):
    (jobs / "linux" / WHEEL).unlink()


def missing_planned_file(jobs):
    # The file and its line both gone: the list agrees with the directory.
    (jobs / "linux" / WHEEL).unlink()
    release.write_sums(str(jobs / "linux"), [str(jobs / "linux" / SDIST)])


def empty_list(jobs):
    (jobs / "mac" / MAC).unlink()
    (jobs / "mac" / "SHA256SUMS").write_text("")


@pytest.mark.parametrize(
    "change, problem",
    [
        (changed_file, "differs from the hash in"),
        (unlisted_file, "veltrane-1.2.0-cp39-cp39-win_amd64.whl is in no SHA256SUMS"),
        (listed_twice, "is listed by"),
        (no_sums, "has no SHA256SUMS"),
        (missing_file, "which is not there"),
        (
            lambda jobs: listed(jobs, "veltrane-1.1.0-cp38-cp38-manylinux_2_17_x86_64.whl"),
            "veltrane-1.1.0-cp38-cp38-manylinux_2_17_x86_64.whl is not version 1.2.0",
        ),
        (
            lambda jobs: listed(jobs, "other-1.2.0-py3-none-any.whl"),
            "other-1.2.0-py3-none-any.whl is another project's file",
        ),
        (
            lambda jobs: listed(jobs, "veltrane-1.2.0-notes.txt"),
            "veltrane-1.2.0-notes.txt: neither a wheel nor an sdist",
        ),
        (lambda jobs: listed(jobs, "veltranewheel.whl"), "veltranewheel.whl: not a wheel's name"),
        (
            lambda jobs: listed(jobs, "veltrane-1.2.0-cp39-cp39-win_amd64.whl"),
            "veltrane-1.2.0-cp39-cp39-win_amd64.whl (cp39-win_amd64) is not planned",
        ),
        (
            # Planned once: another manylinux tag of the same build.
            lambda jobs: listed(jobs, "veltrane-1.2.0-cp37-cp37m-manylinux_2_28_x86_64.whl"),
            "are both cp37-manylinux_x86_64, planned once",
        ),
        (
            missing_planned_file,
            "planned, and in no list: veltrane-1.2.0-cp37-*-manylinux*_x86_64.whl (cp37-manylinux_x86_64)",
        ),
        (empty_list, "SHA256SUMS lists no file"),
    ],
)
def test_upload_refuses_anything_else_and_uploads_nothing(jobs, change, problem):
    change(jobs)
    with pytest.raises(release.Refused, match="nothing is uploaded") as refused:
        upload(jobs)
    assert problem in str(refused.value)
    assert not (jobs / "upload").exists()


def test_the_publish_job_holds_the_upload_to_the_supported_table(jobs, monkeypatch, capsys):
    # The command line plans the real table: these three files are far from it.
    monkeypatch.setattr(release, "project_version", lambda root=None: "1.2.0")
    sources = [str(jobs / "linux"), str(jobs / "mac")]
    assert release.main(["upload-set", "--tag", "v1.2.0", "--out", str(jobs / "upload")] + sources) == 1
    err = capsys.readouterr().err
    assert "planned, and in no list: veltrane-1.2.0-cp314-cp314t-win_amd64.whl (cp314t-win_amd64)" in err
    assert "Traceback" not in err
    assert len(release.supported_wheels.planned()) == 48  # 47 wheels and the sdist
