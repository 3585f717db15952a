"""Sorts the reports of a checked test run into those in the module and the rest.

    python scripts/reports.py KIND DIR --status N --name SCRIPT

KIND says what wrote the reports in DIR:

    asan      AddressSanitizer's files DIR/asan.*, and DIR/ubsan, the
              "runtime error:" lines of UndefinedBehaviorSanitizer (one a line)
    tsan      ThreadSanitizer's files DIR/tsan.* (several reports a file)
    memcheck  valgrind's XML files DIR/memcheck.*.xml

A sanitizer report is the module's when any of its frames is in the
module's library or sources; an UndefinedBehaviorSanitizer line, when the
source it names is the module's. A memcheck finding is the module's when the
first frame of its stack outside the allocator, the C and C++ runtimes and
the interpreter is in the module, so the interpreter reading freed memory
that the module passed it counts, and so does an object the module made and
lost; leaks under the module's load do not, since it keeps what it makes
there.

Prints the module's reports whole and the others counted (with the first of
them), then one verdict line, "SCRIPT: passed" or "SCRIPT: FAILED: ...", and
exits 1 when a report is the module's or N (the test run's exit status) is
not 0. scripts/asan.sh, scripts/tsan.sh and scripts/valgrind.sh call it;
it needs nothing but the standard library of any interpreter they test.
"""

import argparse
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

# A frame in the module: its library, or one of its sources (which the build
# compiles by relative path, src/NAME).
MODULE_FRAME = re.compile(r"veltrane[^/ ]*\.so|src/[a-z_]+\.(cpp|h):[0-9]+")
MODULE_FILE = re.compile(r"veltrane[^/]*\.so$|(^|/)src/[a-z_]+\.(cpp|h)$")
# The separator lines around each sanitizer report, and a stack frame.
SEPARATOR = re.compile(r"^=+$", re.M)
STACK_FRAME = re.compile(r"^\s+#\d+ ", re.M)
UBSAN_LOCATION = re.compile(r"^(.*?):\d+:\d+: runtime error:")

LABELS = {"asan": "sanitizer", "tsan": "ThreadSanitizer", "memcheck": "memcheck"}


def text_reports(path):
    """The reports of one sanitizer file: the parts between separator lines
    that hold a stack, or the whole file when none does (a fatal error)."""
    with open(path, errors="replace") as f:
        text = f.read()
    parts = [part.strip("\n") for part in SEPARATOR.split(text)]
    reports = [part for part in parts if STACK_FRAME.search(part)]
    if not reports and text.strip():
        reports = [text.strip("\n")]
    return reports


def sort_text(paths):
    ours, others = [], []
    for path in paths:
        for report in text_reports(path):
            (ours if MODULE_FRAME.search(report) else others).append((path, report))
    return ours, others


def sort_ubsan(path):
    ours, others = [], []
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            for line in f:
                where = UBSAN_LOCATION.match(line)
                if where is None:
                    continue
                in_module = MODULE_FILE.search(where.group(1))
                (ours if in_module else others).append((path, line.rstrip("\n")))
    return ours, others


# Frames that only carry out a request: valgrind's allocator, the C and C++
# runtimes and the interpreter. A finding belongs to whoever made the request.
CARRIER = re.compile(
    r"vgpreload|/libc\.so|/libm\.so|/ld-linux|/libstdc\+\+|/libgcc_s|/libpython[^/]*$|/bin/python[^/]*$"
)
# The module's load: what it allocates there (constants, the namespace) is
# kept for the life of the process by design, and the interpreter's own
# leaks at exit (3.13 keeps interned text to the end) show up below the
# imports that the load makes. Leaks are counted for calls only.
LOAD = re.compile(r"execute_module|build_namespace|bind_imports|create_module|create_constants|PyInit_veltrane")


def frames(error):
    stack = error.find("stack")
    for frame in stack.findall("frame") if stack is not None else ():
        yield {name: (frame.findtext(name) or "") for name in ("obj", "fn", "dir", "file", "line")}


def in_module(frame):
    return bool(
        MODULE_FILE.search(frame["obj"])
        or MODULE_FILE.search(frame["file"])
        or MODULE_FILE.search(os.path.join(frame["dir"], frame["file"]))
    )


def describe(error):
    lines = [(error.findtext("kind") or "") + ": " + (error.findtext("what") or error.findtext("xwhat/text") or "")]
    for frame in list(frames(error))[:16]:
        where = "%s:%s" % (frame["file"], frame["line"]) if frame["file"] else frame["obj"]
        lines.append("    %s %s (%s)" % ("*" if in_module(frame) else " ", frame["fn"] or "???", where))
    return "\n".join(lines)


def requester(error):
    """The first frame of the stack outside the carriers, or None."""
    for frame in frames(error):
        if not CARRIER.search(frame["obj"]):
            return frame
    return None


def sort_memcheck(paths):
    """(ours, others, unreadable): the findings, as (path, text)."""
    ours, others, unreadable = [], [], []
    for path in paths:
        try:
            tree = ET.parse(path)
        except ET.ParseError as exc:
            unreadable.append("%s: %s" % (path, exc))
            continue
        for error in tree.getroot().iter("error"):
            frame = requester(error)
            at_load = (error.findtext("kind") or "").startswith("Leak_") and any(
                in_module(f) and LOAD.search(f["fn"]) for f in frames(error)
            )
            mine = frame is not None and in_module(frame) and not at_load
            (ours if mine else others).append((path, describe(error)))
    return ours, others, unreadable


def collect(kind, directory):
    """(ours, others, unreadable) for the reports of KIND in DIRECTORY."""
    if kind == "memcheck":
        return sort_memcheck(sorted(glob.glob(os.path.join(directory, "memcheck.*.xml"))))
    prefix = "asan" if kind == "asan" else "tsan"
    ours, others = sort_text(sorted(glob.glob(os.path.join(directory, prefix + ".*"))))
    if kind == "asan":
        more_ours, more_others = sort_ubsan(os.path.join(directory, "ubsan"))
        ours, others = ours + more_ours, others + more_others
    return ours, others, []


SANITIZER_KIND = re.compile(r"Sanitizer: ([a-z-]+(?: (?!on )[a-z-]+)*)")


def kind_of(text):
    """What a report is: "data race", "heap-use-after-free", "runtime
    error", "Leak_DefinitelyLost", ..."""
    found = SANITIZER_KIND.search(text)
    if found:
        return found.group(1)
    if "runtime error:" in text:
        return "runtime error"
    return text.split(":", 1)[0].strip() or "?"


def first_line(text):
    for line in text.splitlines():
        if "Sanitizer:" in line or "runtime error:" in line:
            return line.strip()
    return text.splitlines()[0].strip() if text else ""


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=sorted(LABELS))
    parser.add_argument("directory")
    parser.add_argument("--status", type=int, default=0, help="the test run's exit status")
    parser.add_argument("--name", default="reports.py", help="the calling script, for the messages")
    args = parser.parse_args(argv)
    label, name = LABELS[args.kind], args.name

    ours, others, unreadable = collect(args.kind, args.directory)
    for line in unreadable:
        print("%s: unreadable %s output (the process died?): %s" % (name, label, line))
    if others:
        path, text = others[0]
        kinds = {}
        for _, other in others:
            kinds[kind_of(other)] = kinds.get(kind_of(other), 0) + 1
        print(
            "%s: %d %s report(s) outside the module, not failed on (%s); the first (%s):"
            % (name, len(others), label, ", ".join("%s x%d" % item for item in sorted(kinds.items())), path)
        )
        print("\n".join(text.splitlines()[:40]))
    for path, text in ours:
        print("---- %s REPORT IN THE MODULE (%s): %s" % (label.upper(), path, first_line(text)))
        print(text)
    if ours:
        print("%s: FAILED: %d %s report(s) with frames in the module" % (name, len(ours), label))
        return 1
    if args.status != 0 or unreadable:
        print("%s: FAILED: the tests failed under %s (exit status %d)" % (name, label, args.status))
        return 1
    print("%s: passed, no %s report in the module (%d elsewhere)" % (name, label, len(others)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
