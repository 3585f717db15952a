#!/usr/bin/env python3
"""What a release checks about itself, before, during and after its artefacts.

    scripts/release.py preflight [--today YYYY-MM-DD] [--rehearsal]
    scripts/release.py tag
    scripts/release.py export DIR
    scripts/release.py sdist-check ARCHIVE
    scripts/release.py normalise FILE...
    scripts/release.py sums DIR FILE...
    scripts/release.py compare DIR DIR
    scripts/release.py upload-set --tag TAG --out DIR SOURCE...

preflight (the start of `make release`) refuses a release whose version in
pyproject.toml is not the newest heading of CHANGELOG.md, whose heading has
no date or another date than today (UTC; --today stands in for the clock),
whose tree differs from the commit (a changed tracked file, an untracked
file, an ignored file under src/ or veltrane-stubs/), whose tag v<version>
names another commit or is a lightweight tag, or whose users would have no
way to report a vulnerability (no address in the Reporting section of
SECURITY.md, no [project.urls] in pyproject.toml). --rehearsal (make
release VELTRANE_REHEARSAL=1) checks only that the version and the
changelog agree, which holds on any day and in any tree. tag (the end of a
passing `make release`) makes the annotated tag v<version> on the commit,
unless it is already there.

export writes the files of the commit (git archive of HEAD) into an empty
DIR, each dated the commit's time: the sdist is built from there, so that
no untracked or ignored file can enter it. sdist-check refuses an sdist
with a member that is neither a file of the commit nor the metadata that
the build generates. normalise rewrites wheels and sdists so that two
builds of one commit give the same bytes: every member dated
SOURCE_DATE_EPOCH (default: the commit's time), in a fixed order, with
fixed owners and modes. compare holds two directories of one commit's
artefacts to each other and names the first difference.

sums writes DIR/SHA256SUMS, the hashes of the files that passed the checks,
one `HASH  NAME` line each, as sha256sum prints them.

upload-set (the workflow's publish job) takes the directories the jobs
uploaded, each holding its files and its SHA256SUMS, and copies into --out
exactly the files listed, after checking each one's hash, when together
they are the supported table (scripts/supported_wheels.py), each wheel and
the sdist once. It refuses a listed file that is missing or differs, a
file that no list names, a name that two lists give, a file of another
project or version, a name that is neither a wheel's nor the sdist's, a
planned file that no list gives, a file not planned, an empty list, and a
tag that is not v<version>.

Runs on any Python from 3.7 on, with the standard library alone.
"""

import argparse
import datetime
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import supported_wheels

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
    return result.returncode, result.stdout.rstrip()


def tag_commit(root, tag):
    """The commit that the tag names, or None when there is no such tag."""
    code, out = git(root, "rev-parse", "-q", "--verify", "refs/tags/%s^{commit}" % tag)
    return out if code == 0 and out else None


def tag_kind(root, tag):
    """'tag' for an annotated tag, 'commit' for a lightweight one."""
    return git(root, "cat-file", "-t", "refs/tags/" + tag)[1]


# The trees whose every file a built artefact may take (MANIFEST.in grafts
# them, setup.py compiles and packages from them): an ignored file there
# (a stray object or module) is refused as an untracked one is elsewhere.
PACKAGED_TREES = ("src", "veltrane-stubs")
# An address that a reporter can use: a web address or an e-mail address.
ADDRESS = re.compile(r"\bhttps?://[^\s)>\]]+|\b[\w.+-]+@[\w-]+(?:\.[\w-]+)+\b")


def section(text, heading):
    """The lines under a `## heading` of a Markdown text, up to the next `## `."""
    match = re.search(r"^## %s\s*$(.*?)(?=^## |\Z)" % re.escape(heading), text, re.MULTILINE | re.DOTALL)
    return match.group(1) if match else None


def reporting_route(root):
    """The reasons why users of a release could not report a vulnerability, or []."""
    reasons = []
    security = os.path.join(root, "SECURITY.md")
    reporting = section(read(security), "Reporting") if os.path.exists(security) else None
    if reporting is None:
        reasons.append("SECURITY.md has no Reporting section: users could not report a vulnerability")
    elif not ADDRESS.search(reporting):
        reasons.append(
            "SECURITY.md: the Reporting section names no address for private reports; "
            "write it in before the first upload (docs/releasing.md)"
        )
    urls = re.search(r"^\[project\.urls\]\s*$(.*?)(?=^\[|\Z)", read(os.path.join(root, "pyproject.toml")), re.M | re.S)
    if not urls or not re.search(r'^\s*"?[\w .-]+"?\s*=\s*"https://[^"]+"', urls.group(1), re.MULTILINE):
        reasons.append(
            "pyproject.toml has no [project.urls]: the package's page would have no Project-URL "
            "(an uploaded file's metadata cannot be changed)"
        )
    return reasons


def tree_changes(root):
    """The reasons why the work tree at root is not its commit, or []."""
    code, changed = git(root, "status", "--porcelain", "--untracked-files=all")
    if code != 0:
        return ["not a git work tree: the release is tagged on its commit"]
    reasons = []
    if changed:
        reasons.append(
            "the tree differs from the commit (changed or untracked files):\n  " + changed.replace("\n", "\n  ")
        )
    ignored = git(root, "ls-files", "--others", "--ignored", "--exclude-standard", "--", *PACKAGED_TREES)[1]
    if ignored:
        reasons.append(
            "ignored files in %s, where a build would take them:\n  %s"
            % (" and ".join(t + "/" for t in PACKAGED_TREES), ignored.replace("\n", "\n  "))
        )
    return reasons


def preflight(root, today, rehearsal=False):
    """The reasons to refuse the release of the tree at root, or []."""
    reasons = []
    version = project_version(root)
    try:
        stated, date = newest_release(read(os.path.join(root, "CHANGELOG.md")))
    except Refused as refused:
        return [str(refused)]
    if stated != version:
        reasons.append("pyproject.toml says %s, the newest heading of CHANGELOG.md %s" % (version, stated))
    if rehearsal:
        return reasons
    if date is None:
        reasons.append("CHANGELOG.md: the heading of %s has no date; give it today's (%s)" % (stated, today))
    elif date != today.isoformat():
        reasons.append("CHANGELOG.md dates %s %s; today (UTC) is %s" % (stated, date, today))
    reasons += tree_changes(root)
    tag, head = "v" + version, git(root, "rev-parse", "HEAD")[1]
    tagged = tag_commit(root, tag)
    if tagged is not None and tagged != head:
        reasons.append("the tag %s already names commit %s, not this one (%s)" % (tag, tagged, head))
    elif tagged is not None and tag_kind(root, tag) != "tag":
        reasons.append(
            "the tag %s on this commit is a lightweight tag; the release's tag is annotated: "
            "delete it (git tag -d %s) and run again" % (tag, tag)
        )
    reasons += reporting_route(root)
    return reasons


def make_tag(root):
    version = project_version(root)
    tag, head = "v" + version, git(root, "rev-parse", "HEAD")[1]
    tagged = tag_commit(root, tag)
    if tagged is not None and tagged != head:
        raise Refused("the tag %s already names commit %s, not %s" % (tag, tagged, head))
    if tagged == head and tag_kind(root, tag) != "tag":
        raise Refused("the tag %s on %s is a lightweight tag, not the release's annotated one" % (tag, head))
    if tagged == head:
        print("release: the tag %s is already on %s" % (tag, head))
        return 0
    code, out = git(root, "tag", "-a", tag, "-m", "veltrane " + version)
    if code != 0:
        raise Refused("git tag %s failed: %s" % (tag, out))
    print("release: tagged %s as %s (annotated); push it with: git push origin %s" % (head, tag, tag))
    return 0


# --- the sdist of the commit, and files that are the same bytes every build ---


def commit_time(root):
    code, out = git(root, "log", "-1", "--format=%ct", "HEAD")
    if code != 0 or not out.isdigit():
        raise Refused("%s: no commit to take the files' time from" % root)
    return int(out)


def export_commit(root, dest):
    """The files of HEAD, as git archive gives them, into the empty directory dest."""
    os.makedirs(dest, exist_ok=True)
    if os.listdir(dest):
        raise Refused("%s is not empty" % dest)
    archive = subprocess.run(["git", "-C", root, "archive", "--format=tar", "HEAD"], stdout=subprocess.PIPE)
    if archive.returncode != 0:
        raise Refused("git archive HEAD failed in %s: the sdist is made from a commit" % root)
    # The safe extraction filter where the interpreter has one (3.12 on).
    safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
    with tarfile.open(fileobj=io.BytesIO(archive.stdout)) as tar:
        tar.extractall(dest, **safe)
    return git(root, "rev-parse", "HEAD")[1]


# What setuptools' sdist adds to the files of the commit.
GENERATED = re.compile(r"PKG-INFO|setup\.cfg|[^/]+\.egg-info(/[^/]+)?")


def sdist_strays(archive, root):
    """The members of the sdist that are neither files of the commit at root
    nor the metadata the build generates."""
    code, tracked = git(root, "ls-tree", "-r", "-z", "--name-only", "--full-tree", "HEAD")
    if code != 0:
        raise Refused("%s: no commit to hold the sdist to" % root)
    files = set(tracked.split("\0"))
    strays = []
    with tarfile.open(archive) as tar:
        for member in tar.getmembers():
            top, _, name = member.name.partition("/")
            if member.isdir() or not name:
                continue
            if name not in files and not GENERATED.fullmatch(name):
                strays.append(name)
    return strays


def _mode(mode):
    return 0o755 if mode & 0o111 else 0o644


def normalise_sdist(path, epoch):
    """The sdist rewritten: members in name order, dated epoch, owned by 0,
    modes 0644 or 0755, and a gzip header dated epoch with no file name."""
    with tarfile.open(path) as tar:
        members = [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()]
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for member, data in sorted(members, key=lambda m: m[0].name):
            member.mtime, member.uid, member.gid, member.uname, member.gname = epoch, 0, 0, "", ""
            member.mode = 0o755 if member.isdir() else _mode(member.mode)
            member.pax_headers = {}
            tar.addfile(member, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=epoch) as out:
            out.write(raw.getvalue())


def normalise_wheel(path, epoch):
    """The wheel rewritten: members in name order with the .dist-info last
    and its RECORD at the very end, each dated epoch (zip keeps local time
    to 2 seconds, from 1980), deflated, modes 0644 or 0755."""
    stamp = max(epoch, 315532800)  # 1980-01-01, the first date a zip can hold
    date = datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc).timetuple()[:6]
    with zipfile.ZipFile(path) as wheel:
        members = [(info, wheel.read(info)) for info in wheel.infolist() if not info.is_dir()]

    def order(item):
        name = item[0].filename
        top = name.split("/", 1)[0]
        return (top.endswith(".dist-info"), name.endswith(".dist-info/RECORD"), name)

    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as out:
        for info, data in sorted(members, key=order):
            fixed = zipfile.ZipInfo(info.filename, date)
            fixed.compress_type = zipfile.ZIP_DEFLATED
            fixed.external_attr = (0o100000 | _mode(info.external_attr >> 16)) << 16
            fixed.create_system = 3
            out.writestr(fixed, data)
    with open(path, "wb") as f:
        f.write(raw.getvalue())


def normalise(path, epoch):
    if path.endswith(".whl"):
        normalise_wheel(path, epoch)
    elif path.endswith(".tar.gz"):
        normalise_sdist(path, epoch)
    else:
        raise Refused("%s: neither a wheel nor an sdist" % path)


def _members(path):
    """[(name, bytes)] of a wheel or an sdist, in their order."""
    if path.endswith(".whl"):
        with zipfile.ZipFile(path) as z:
            return [(i.filename, z.read(i)) for i in z.infolist()]
    with tarfile.open(path) as tar:
        return [(m.name, tar.extractfile(m).read() if m.isfile() else b"") for m in tar.getmembers()]


def first_difference(a, b):
    """Where two files first differ, in words: a member and its byte, or
    the archives' own bytes; None when they are the same."""
    with open(a, "rb") as f, open(b, "rb") as g:
        x, y = f.read(), g.read()
    if x == y:
        return None
    try:
        left, right = _members(a), _members(b)
    except (OSError, tarfile.TarError, zipfile.BadZipFile, EOFError):
        left = right = None
    if left is not None:
        if [n for n, _ in left] != [n for n, _ in right]:
            names = [n for n, _ in left], [n for n, _ in right]
            index = next((i for i, (p, q) in enumerate(zip(*names)) if p != q), min(map(len, names)))
            return "member %d is %s in one and %s in the other" % (
                index,
                names[0][index] if index < len(names[0]) else "absent",
                names[1][index] if index < len(names[1]) else "absent",
            )
        for (name, p), (_, q) in zip(left, right):
            if p != q:
                at = next((i for i, (u, v) in enumerate(zip(p, q)) if u != v), min(len(p), len(q)))
                return "member %s differs from byte %d on (%d and %d bytes)" % (name, at, len(p), len(q))
    at = next((i for i, (u, v) in enumerate(zip(x, y)) if u != v), min(len(x), len(y)))
    what = "the same members, but the archive" if left is not None else "the file"
    return "%s differs from byte %d on (%d and %d bytes)" % (what, at, len(x), len(y))


def compare(first, second):
    """The differences between two directories of one commit's artefacts,
    each file of either named at most once; [] when every file is the same."""

    def names(directory):
        return sorted(n for n in os.listdir(directory) if n.startswith(supported_wheels.PROJECT + "-"))

    problems = []
    only = sorted(set(names(first)) ^ set(names(second)))
    problems += ["%s is in %s only" % (n, first if n in names(first) else second) for n in only]
    for name in sorted(set(names(first)) & set(names(second))):
        difference = first_difference(os.path.join(first, name), os.path.join(second, name))
        if difference:
            problems.append("%s: %s" % (name, difference))
    return problems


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


def upload_set(sources, tag, out, version, plan):
    """Copies into out the files that the sources' SHA256SUMS list, when
    they are the plan (identifiers, supported_wheels.planned()) each once;
    returns their names."""
    if tag != "v" + version:
        raise Refused("the tag %s is not v%s, the package's version" % (tag, version))
    chosen, given, problems = {}, {}, []
    for source in sources:
        sums = os.path.join(source, SUMS)
        if not os.path.isfile(sums):
            problems.append("%s has no %s: its files passed no checks" % (source, SUMS))
            continue
        listed = read_sums(sums)
        if not listed:
            problems.append("%s lists no file" % sums)
        for name, digest in sorted(listed.items()):
            path = os.path.join(source, name)
            try:
                project, file_version, identifier = supported_wheels.identify(name)
            except supported_wheels.Malformed as malformed:
                problems.append("%s: %s" % (sums, malformed))
                continue
            if name in chosen:
                problems.append("%s is listed by %s and by %s" % (name, chosen[name][0], source))
            elif not os.path.isfile(path):
                problems.append("%s lists %s, which is not there" % (sums, name))
            elif sha256(path) != digest:
                problems.append("%s differs from the hash in %s" % (path, sums))
            elif project != supported_wheels.PROJECT:
                problems.append("%s is another project's file, not %s's" % (name, supported_wheels.PROJECT))
            elif file_version != version:
                problems.append("%s is not version %s" % (name, version))
            elif identifier not in plan:
                problems.append("%s (%s) is not planned: not in the supported table" % (name, identifier))
            elif identifier in given:
                problems.append("%s and %s are both %s, planned once" % (given[identifier], name, identifier))
            else:
                chosen[name] = (source, path)
                given[identifier] = name
        for name in sorted(os.listdir(source)):
            if name != SUMS and name not in listed:
                problems.append("%s: %s is in no %s" % (source, name, SUMS))
    missing = sorted(set(plan) - set(given))
    if missing and chosen:
        problems += [
            "planned, and in no list: %s" % supported_wheels.file_pattern(identifier, version) for identifier in missing
        ]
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
    p.add_argument(
        "--rehearsal", action="store_true", help="only the version against the changelog: no date, tree, tag or address"
    )
    commands.add_parser("tag")
    p = commands.add_parser("export")
    p.add_argument("directory")
    p = commands.add_parser("sdist-check")
    p.add_argument("archive")
    p = commands.add_parser("normalise")
    p.add_argument("files", nargs="+")
    p = commands.add_parser("sums")
    p.add_argument("directory")
    p.add_argument("files", nargs="+")
    p = commands.add_parser("compare")
    p.add_argument("first")
    p.add_argument("second")
    p = commands.add_parser("upload-set")
    p.add_argument("--tag", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("sources", nargs="+")
    args = parser.parse_args(argv)
    try:
        if args.command == "preflight":
            today = args.today or datetime.datetime.now(datetime.timezone.utc).date()
            reasons = preflight(ROOT, today, rehearsal=args.rehearsal)
            if reasons:
                raise Refused("refused:\n  " + "\n  ".join(reasons))
            print(
                "release: veltrane %s, as CHANGELOG.md states%s"
                % (
                    project_version(),
                    "; a rehearsal: no date, tree, tag or reporting address checked, and no tag made"
                    if args.rehearsal
                    else ", dated today (%s)" % today,
                )
            )
        elif args.command == "tag":
            return make_tag(ROOT)
        elif args.command == "export":
            commit = export_commit(ROOT, args.directory)
            print("release: the files of %s in %s" % (commit, args.directory))
        elif args.command == "sdist-check":
            strays = sdist_strays(args.archive, ROOT)
            if strays:
                raise Refused("%s holds files that are not the commit's:\n  %s" % (args.archive, "\n  ".join(strays)))
            print("release: %s holds the commit's files and the generated metadata alone" % args.archive)
        elif args.command == "normalise":
            epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or commit_time(ROOT))
            for path in args.files:
                normalise(path, epoch)
        elif args.command == "sums":
            for line in write_sums(args.directory, args.files):
                print("  " + line, end="")
        elif args.command == "compare":
            problems = compare(args.first, args.second)
            if problems:
                raise Refused("%s and %s differ:\n  %s" % (args.first, args.second, "\n  ".join(problems)))
            print("release: %s and %s hold the same files, byte for byte" % (args.first, args.second))
        elif args.command == "upload-set":
            version = project_version()
            names = upload_set(args.sources, args.tag, args.out, version, supported_wheels.planned())
            print("release: %d files to upload, the supported table, each listed and its hash checked:" % len(names))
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
