#!/usr/bin/env python3
"""What a release checks about itself, before and after its artefacts.

    scripts/release.py preflight [--today YYYY-MM-DD] [--ci]
    scripts/release.py tag
    scripts/release.py sums DIR FILE...
    scripts/release.py upload-set --tag TAG --out DIR SOURCE...

preflight (the start of `make release`) refuses a release whose version in
pyproject.toml is not the newest heading of CHANGELOG.md, whose heading has
no date or another date than today (UTC; --today stands in for the clock,
--ci checks only that the version and the changelog agree, which holds on
any day), whose tracked files differ from the commit, or whose tag
v<version> already names another commit. tag (the end of a passing `make release`) makes the annotated tag
v<version> on the commit, unless it is already there.

sums writes DIR/SHA256SUMS, the hashes of the files that passed the checks,
one `HASH  NAME` line each, as sha256sum prints them.

upload-set (the workflow's publish job) takes the directories the jobs
uploaded, each holding its files and its SHA256SUMS, and copies into --out
exactly the files listed, after checking each one's hash. It refuses a
listed file that is missing or differs, a file that no list names, a name
that two lists give, a file whose version is not the package's, and a tag
that is not v<version>.

Runs on any Python from 3.7 on, with the standard library alone.
"""

import argparse
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUMS = "SHA256SUMS"
# A release heading: `## 0.4.0 (2027-01-02)`; the date may be missing.
HEADING = re.compile(r"^## (\d[^\s()]*)(?: \((\d{4}-\d\d-\d\d)\))?\s*$")


class Refused(Exception):
    """A reason not to go on; the message says which."""


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def project_version(root=ROOT):
    match = re.search(r'^version = "([^"]+)"$', read(os.path.join(root, "pyproject.toml")), re.MULTILINE)
    if not match:
        raise Refused("pyproject.toml states no version")
    return match.group(1)


def newest_release(changelog):
    """(version, date or None) of the first `## ` heading of the changelog."""
    for line in changelog.splitlines():
        if line.startswith("## "):
            match = HEADING.match(line)
            if not match:
                raise Refused("CHANGELOG.md: the newest heading %r is not '## VERSION (YYYY-MM-DD)'" % line)
            return match.group(1), match.group(2)
    raise Refused("CHANGELOG.md has no release heading")


def git(root, *args):
    result = subprocess.run(["git", "-C", root] + list(args), capture_output=True, text=True)
    return result.returncode, result.stdout.strip()


def tag_commit(root, tag):
    """The commit that the tag names, or None when there is no such tag."""
    code, out = git(root, "rev-parse", "-q", "--verify", "refs/tags/%s^{commit}" % tag)
    return out if code == 0 and out else None


def preflight(root, today, check_date=True):
    """The reasons to refuse the release of the tree at root, or []."""
    reasons = []
    version = project_version(root)
    try:
        stated, date = newest_release(read(os.path.join(root, "CHANGELOG.md")))
    except Refused as refused:
        return [str(refused)]
    if stated != version:
        reasons.append("pyproject.toml says %s, the newest heading of CHANGELOG.md %s" % (version, stated))
    if check_date:
        if date is None:
            reasons.append("CHANGELOG.md: the heading of %s has no date; give it today's (%s)" % (stated, today))
        elif date != today.isoformat():
            reasons.append("CHANGELOG.md dates %s %s; today (UTC) is %s" % (stated, date, today))
        code, changed = git(root, "status", "--porcelain", "--untracked-files=no")
        if code != 0:
            reasons.append("not a git work tree: the release is tagged on its commit")
        elif changed:
            reasons.append("tracked files differ from the commit:\n  " + changed.replace("\n", "\n  "))
        head = git(root, "rev-parse", "HEAD")[1]
        tagged = tag_commit(root, "v" + version)
        if tagged is not None and tagged != head:
            reasons.append("the tag v%s already names commit %s, not this one (%s)" % (version, tagged, head))
    return reasons


def make_tag(root):
    version = project_version(root)
    tag, head = "v" + version, git(root, "rev-parse", "HEAD")[1]
    tagged = tag_commit(root, tag)
    if tagged == head:
        print("release: the tag %s is already on %s" % (tag, head))
        return 0
    if tagged is not None:
        raise Refused("the tag %s already names commit %s, not %s" % (tag, tagged, head))
    code, out = git(root, "tag", "-a", tag, "-m", "veltrane " + version)
    if code != 0:
        raise Refused("git tag %s failed: %s" % (tag, out))
    print("release: tagged %s as %s (annotated); push it with: git push origin %s" % (head, tag, tag))
    return 0


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def write_sums(directory, files):
    outside = [f for f in files if os.path.dirname(os.path.abspath(f)) != os.path.abspath(directory)]
    if outside:
        raise Refused("not in %s: %s" % (directory, outside))
    names = sorted(os.path.basename(f) for f in files)
    if len(set(names)) != len(names):
        raise Refused("two files of the same name: %s" % names)
    lines = ["%s  %s\n" % (sha256(os.path.join(directory, name)), name) for name in names]
    with open(os.path.join(directory, SUMS), "w", encoding="utf-8") as f:
        f.writelines(lines)
    return lines


def read_sums(path):
    """{name: hash} of one SHA256SUMS file."""
    listed = {}
    for number, line in enumerate(read(path).splitlines(), 1):
        match = re.fullmatch(r"([0-9a-f]{64}) [ *]([^/\\]+)", line)
        if not match:
            raise Refused("%s:%d: not 'HASH  NAME': %r" % (path, number, line))
        if match.group(2) in listed:
            raise Refused("%s lists %s twice" % (path, match.group(2)))
        listed[match.group(2)] = match.group(1)
    return listed


def file_version(name):
    """The version part of a wheel's or the sdist's file name."""
    if name.endswith(".tar.gz"):
        return name[: -len(".tar.gz")].rpartition("-")[2]
    return name.split("-")[1]


def upload_set(sources, tag, out, version):
    """Copies into out the files that the sources' SHA256SUMS list; returns their names."""
    if tag != "v" + version:
        raise Refused("the tag %s is not v%s, the package's version" % (tag, version))
    chosen, problems = {}, []
    for source in sources:
        sums = os.path.join(source, SUMS)
        if not os.path.isfile(sums):
            problems.append("%s has no %s: its files passed no checks" % (source, SUMS))
            continue
        listed = read_sums(sums)
        for name, digest in sorted(listed.items()):
            path = os.path.join(source, name)
            if name in chosen:
                problems.append("%s is listed by %s and by %s" % (name, chosen[name][0], source))
            elif not os.path.isfile(path):
                problems.append("%s lists %s, which is not there" % (sums, name))
            elif sha256(path) != digest:
                problems.append("%s differs from the hash in %s" % (path, sums))
            elif file_version(name) != version:
                problems.append("%s is not version %s" % (name, version))
            else:
                chosen[name] = (source, path)
        for name in sorted(os.listdir(source)):
            if name != SUMS and name not in listed:
                problems.append("%s: %s is in no %s" % (source, name, SUMS))
    if not chosen:
        problems.append("no files to upload")
    if problems:
        raise Refused("nothing is uploaded:\n  " + "\n  ".join(problems))
    os.makedirs(out, exist_ok=True)
    if os.listdir(out):
        raise Refused("%s is not empty" % out)
    for name, (_, path) in sorted(chosen.items()):
        shutil.copy2(path, os.path.join(out, name))
    return sorted(chosen)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="release.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command")
    p = commands.add_parser("preflight")
    p.add_argument("--today", type=datetime.date.fromisoformat, help="the date (UTC) to take for today")
    p.add_argument("--ci", action="store_true", help="only the version against the changelog: no date, tree or tag")
    commands.add_parser("tag")
    p = commands.add_parser("sums")
    p.add_argument("directory")
    p.add_argument("files", nargs="+")
    p = commands.add_parser("upload-set")
    p.add_argument("--tag", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("sources", nargs="+")
    args = parser.parse_args(argv)
    try:
        if args.command == "preflight":
            today = args.today or datetime.datetime.now(datetime.timezone.utc).date()
            reasons = preflight(ROOT, today, check_date=not args.ci)
            if reasons:
                raise Refused("refused:\n  " + "\n  ".join(reasons))
            print(
                "release: veltrane %s, as CHANGELOG.md states%s"
                % (project_version(), "" if args.ci else ", dated today (%s)" % today)
            )
        elif args.command == "tag":
            return make_tag(ROOT)
        elif args.command == "sums":
            for line in write_sums(args.directory, args.files):
                print("  " + line, end="")
        elif args.command == "upload-set":
            names = upload_set(args.sources, args.tag, args.out, project_version())
            print("release: %d files to upload, each listed and its hash checked:" % len(names))
            for name in names:
                print("  " + name)
        else:
            parser.print_help()
            return 2
    except Refused as refused:
        print("release: %s" % refused, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
