"""Type-checks usage_ok.py and usage_bad.py against the installed stubs.

    python tests/programs/typing/check.py [--no-pyright]

Run with the interpreter of an environment that has veltrane installed from
a wheel (stubs included) and mypy (and pyright, unless --no-pyright). The
files are copied to a temporary directory and checked there, so the stubs
can only come from the installed distribution, never from the source tree.

- usage_ok.py must pass mypy --strict and pyright's strict mode with no
  diagnostic, and must then run against the installed module.
- mypy's stubtest must find the stubs and the imported module in agreement.
- usage_bad.py must pass both checkers too, but only thanks to the
  `# type: ignore[code]` on each misuse line: unused ignores are errors
  there, so a misuse the stubs stop rejecting fails the check. Lines marked
  "# mypy only" hold misuses that pyright does not look at.

Exit status 0 when every check passed, 1 otherwise.
"""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ("usage_ok.py", "usage_bad.py")


def installed_stub():
    """The stub file in this environment's site-packages, or None."""
    for key in ("purelib", "platlib"):
        path = os.path.join(sysconfig.get_paths()[key], "veltrane-stubs", "__init__.pyi")
        if os.path.isfile(path):
            return path
    return None


def run(command, cwd):
    process = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return process.returncode, process.stdout


def check_mypy(workdir):
    failures = []
    for name in FILES:
        # --strict includes --warn-unused-ignores; --no-incremental keeps no
        # cache from one run to the next.
        command = [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--show-error-codes",
            "--no-error-summary",
            name,
        ]
        status, output = run(command, workdir)
        print("mypy %s: %s" % (name, "ok" if status == 0 else "FAILED (exit %d)" % status))
        if status != 0:
            failures.append("mypy " + name)
            print(output.rstrip())
    return failures


def check_stubtest(workdir):
    # Compares the stubs with the imported module: every public name on both
    # sides, and each variable's type against its runtime value. (The
    # functions carry no signature at run time; usage_ok.py running against
    # the module covers their parameter names.)
    command = [sys.executable, "-m", "mypy.stubtest", "veltrane"]
    status, output = run(command, workdir)
    print("stubtest veltrane: %s" % ("ok" if status == 0 else "FAILED (exit %d)" % status))
    if status != 0:
        print(output.rstrip())
        return ["stubtest"]
    return []


def expected_of_mypy_only(diagnostic, lines):
    """Whether pyright's diagnostic is the unused ignore of a misuse that
    only mypy reports (a line marked "# mypy only")."""
    line = diagnostic["range"]["start"]["line"]
    return (
        "Unnecessary \"# type: ignore\"" in diagnostic.get("message", "")
        and line < len(lines)
        and lines[line].rstrip().endswith("# mypy only")
    )


def check_pyright(workdir):
    failures = []
    for name in FILES:
        command = [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, "--outputjson", name]
        if name == "usage_ok.py":
            # Strict mode for the correct usage; the misuse file sets its
            # own rule in a comment.
            with open(os.path.join(workdir, name)) as f:
                text = f.read()
            with open(os.path.join(workdir, name), "w") as f:
                f.write("# pyright: strict\n" + text)
        status, output = run(command, workdir)
        try:
            report = json.loads(output[output.index("{") :])
        except ValueError:
            failures.append("pyright " + name)
            print("pyright %s: FAILED, no report\n%s" % (name, output.rstrip()))
            continue
        with open(os.path.join(workdir, name)) as f:
            lines = f.read().splitlines()
        problems = [
            d
            for d in report.get("generalDiagnostics", ())
            if d.get("severity") in ("error", "warning") and not expected_of_mypy_only(d, lines)
        ]
        # Exit status 1 means "errors reported", all of which may be the
        # expected ones; anything above 1 is a failure of pyright itself.
        if status in (0, 1) and not problems:
            print("pyright %s: ok (pyright %s)" % (name, report.get("version", "?")))
            continue
        failures.append("pyright " + name)
        print("pyright %s: FAILED (exit %d)" % (name, status))
        for d in problems:
            print("  %s:%d: %s: %s" % (name, d["range"]["start"]["line"] + 1, d["severity"], d["message"]))
    return failures


def main(argv):
    use_pyright = "--no-pyright" not in argv
    stub = installed_stub()
    if stub is None:
        print("check.py: veltrane-stubs/__init__.pyi is not installed for %s" % sys.executable)
        return 1
    print("stubs: %s" % stub)

    workdir = tempfile.mkdtemp(prefix="veltrane-typing-")
    try:
        for name in FILES:
            shutil.copy(os.path.join(HERE, name), workdir)
        failures = check_mypy(workdir)
        failures += check_stubtest(workdir)
        if use_pyright:
            failures += check_pyright(workdir)
        status, output = run([sys.executable, "usage_ok.py"], workdir)
        print("run usage_ok.py: %s" % ("ok" if status == 0 else "FAILED (exit %d)" % status))
        if status != 0:
            failures.append("run usage_ok.py")
            print(output.rstrip())
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    if failures:
        print("typing checks failed: %s" % ", ".join(failures))
        return 1
    print("typing checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
