"""Instructions per call of display_time against its call floor (callgrind).

    python benchmarks/instructions.py [--calls N] [CASE ...]

Timing ratios of calls that last 50-300 ns move by several per cent with
the load of the machine; instruction counts do not. For each case this runs
the same timeit loop under valgrind's callgrind twice, with few and with many
calls, for the module and for the do-nothing C function of its calling
convention (benchmarks/callfloor.cpp), and reports the difference per call:
the interpreter's start and imports cancel out, what is left is the call
and its loop. `--annotate` keeps the callgrind output of the module's long
run, counted inside the module's entry points only, and prints the
functions that cost the most instructions there.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # noqa: E402 - benchmarks/run.py: the floor's build and the loaders

CASES = {
    "0": ("f(0)", {}),
    "60": ("f(60)", {}),
    "3661": ("f(3661)", {}),
    "-1": ("f(-1)", {}),
    "all-units-None": ("f(x, None)", {"x": 604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5}),
    "keywords": ("f(seconds=3661, granularity=3)", {}),
    "3661.5": ("f(3661.5)", {}),
}


def child(side, case, calls, floor_path):
    expr, values = CASES[case]
    import veltrane
    if side == "veltrane":
        f = veltrane.display_time
    else:
        floor = run.load_file_module("callfloor", floor_path)
        f = floor.floor
        if side == "text":
            # The same call returning a fresh copy of the module's result.
            floor.set_text(eval(expr, dict(values, f=veltrane.display_time)))
            f = floor.text_floor
    g = dict(values, f=f)
    timer = timeit.Timer(expr, globals=g)
    timer.timeit(1000)  # warm the caches and the interpreter's specialisation
    timer.timeit(calls)


def count(side, case, calls, floor_path, out, inside_module=False):
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if inside_module:
        cmd.append("--toggle-collect=*keyword_entry*")
    cmd += [sys.executable, os.path.abspath(__file__), "--child", side, case, str(calls),
           floor_path]
    # A fixed hash seed: both runs then lay out their dictionaries alike.
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, check=False)
    if proc.returncode != 0:
        raise RuntimeError("callgrind failed:\n" + proc.stderr[-3000:])
    match = re.search(r"Collected : (\d+)", proc.stderr)
    return int(match.group(1))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", help="cases (default all): " + ", ".join(CASES))
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--annotate", action="store_true")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        side, case, calls, floor_path = args.child
        child(side, case, int(calls), floor_path)
        return 0
    if not shutil.which("valgrind"):
        print("instructions.py needs valgrind", file=sys.stderr)
        return 1
    floor = run.load_call_floor()
    print("Python %s; floor %s; %d calls" % (sys.version.split()[0], floor.convention,
                                             args.calls))
    print("%-16s %12s %12s %8s %14s %8s" % ("case", "veltrane Ir", "floor Ir", "v/floor",
                                             "text floor Ir", "t/floor"))
    work = tempfile.mkdtemp(prefix="veltrane-callgrind-")
    for case in args.cases or CASES:
        per_call = {}
        for side in ("veltrane", "floor", "text"):
            few = count(side, case, 0, floor.__file__, os.path.join(work, "few"))
            out = os.path.join(work, "%s-%s.out" % (side, case))
            many = count(side, case, args.calls, floor.__file__, out)
            per_call[side] = (many - few) / args.calls
        print("%-16s %12.0f %12.0f %8.3f %14.0f %8.3f" % (
            case, per_call["veltrane"], per_call["floor"], per_call["veltrane"] / per_call["floor"],
            per_call["text"], per_call["text"] / per_call["floor"]))
        sys.stdout.flush()
        if args.annotate:
            out = os.path.join(work, "inside-%s.out" % case)
            count("veltrane", case, args.calls, floor.__file__, out, inside_module=True)
            report = subprocess.run(
                ["callgrind_annotate", "--inclusive=yes", out],
                stdout=subprocess.PIPE, universal_newlines=True, check=False).stdout
            lines = report.splitlines()
            start = next((i for i, line in enumerate(lines) if "PROGRAM TOTALS" in line), 0)
            print("\n".join(line.replace(os.getcwd() + "/", "") for line in lines[start:start + 30]))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
