"""Instructions per call of display_time against its call floor, and of the
token functions against the floor of their collaborator calls (callgrind).

    python benchmarks/instructions.py [--calls N] [CASE ...]

Timing ratios of calls that last 50-300 ns move by several per cent with
the load of the machine; instruction counts do not. For each case this runs
the same timeit loop under valgrind's callgrind twice, with few and with many
calls, for the module and for the do-nothing C function of its calling
convention (benchmarks/callfloor.cpp), and reports the difference per call:
the interpreter's start and imports cancel out, what is left is the call
and its loop. The token cases (TOKEN_CASES, or `tokens` for all of them)
time the statements of benchmarks/run.py instead: the module's call, and
its floor, the same `cryptography` and `json` calls as one statement; the
large records run fewer calls. The cases beside a change (BESIDE_CASES, or
`beside` for all of them) store each result of display_time(3661) in a
dictionary, as the prompt stores `_` in builtins: one that the module
watches but reads no cached answer from (builtins, an unrelated module held
there) must cost what one nobody watches costs. `--annotate` keeps the callgrind output of
the module's long run, counted inside the module's entry points only, and
prints the functions that cost the most instructions there.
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

import run  # benchmarks/run.py: the floor's build and the loaders

CASES = {
    "0": ("f(0)", {}),
    "60": ("f(60)", {}),
    "3661": ("f(3661)", {}),
    "-1": ("f(-1)", {}),
    "all-units-None": ("f(x, None)", {"x": 604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5}),
    "keywords": ("f(seconds=3661, granularity=3)", {}),
    "3661.5": ("f(3661.5)", {}),
}

# Short name: (function, record size, calls per --calls call of the small cases).
TOKEN_CASES = {
    "gen-50B": ("gen_auth_token", 50, 1),
    "gen-1KiB": ("gen_auth_token", run.KIB, 1),
    "gen-64KiB": ("gen_auth_token", 64 * run.KIB, 1 / 100),
    "gen-1MiB": ("gen_auth_token", run.MIB, 1 / 2000),
    "decrypt-50B": ("decrypt_auth_token", 50, 1),
    "decrypt-1KiB": ("decrypt_auth_token", run.KIB, 1),
    "decrypt-64KiB": ("decrypt_auth_token", 64 * run.KIB, 1 / 10),
    "decrypt-1MiB": ("decrypt_auth_token", run.MIB, 1 / 100),
}


# Short name: the dictionary that each call's result is stored in.
BESIDE_CASES = {
    "beside-unwatched": "a dictionary that nobody watches",
    "beside-builtins": "the builtins module's",
    "beside-module": "an unrelated module's, held in builtins",
}
BESIDE_EXPR = 'w["_"] = f(3661)'


def beside_dict(case):
    """The dictionary that the statement of `case` changes."""
    import builtins
    import types

    if case == "beside-unwatched":
        return {}
    if case == "beside-builtins":
        return vars(builtins)
    module = types.ModuleType("unrelated")
    builtins.veltrane_unrelated_module = module  # watched from here on
    return vars(module)


def token_timer(side, case):
    """The timeit statement of run.py's token case for `side`."""
    import veltrane

    function, size, _ = TOKEN_CASES[case]
    baseline = run.load_baseline()
    record = run.make_record(size)
    values = {"k": run.KEY, "v": run.IV}
    if function == "gen_auth_token":
        values["r"], expr, floor = record, "f(r, k, v)", run.FLOOR_SEAL
    else:
        values["t"] = baseline.gen_auth_token(record, run.KEY, run.IV)
        expr, floor = "f(t, k, v)", run.FLOOR_UNSEAL
    bench = run.Case(case, "crypto", function, expr, values, floor=floor, floor_values=values)
    if side == "veltrane":
        return timeit.Timer(bench.stmt(), globals=bench.side_globals(veltrane))
    return timeit.Timer(bench.floor_stmt(), globals=run.floor_globals(baseline, **values))


def case_calls(case, calls):
    if case in TOKEN_CASES:
        return max(1, int(calls * TOKEN_CASES[case][2]))
    return calls


def child(side, case, calls, floor_path):
    if case in TOKEN_CASES:
        timer = token_timer(side, case)
        timer.timeit(case_calls(case, 1000))  # the same in the runs with few and many calls
        timer.timeit(calls)
        return
    import veltrane

    if case in BESIDE_CASES:
        expr, values = BESIDE_EXPR, {"w": beside_dict(case)}
    else:
        expr, values = CASES[case]

    if side == "veltrane":
        f = veltrane.display_time
    else:
        floor = run.load_file_module("callfloor", floor_path)
        f = floor.floor
        if side == "text":
            # The same call returning a fresh copy of the module's result.
            text = "f(3661)" if case in BESIDE_CASES else expr
            floor.set_text(eval(text, dict(values, f=veltrane.display_time)))
            f = floor.text_floor
    g = dict(values, f=f)
    timer = timeit.Timer(expr, globals=g)
    timer.timeit(1000)  # warm the caches and the interpreter's specialisation
    timer.timeit(calls)


def count(side, case, calls, floor_path, out, inside_module=False):
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if inside_module:
        cmd.append("--toggle-collect=*keyword_entry*")
    cmd += [sys.executable, os.path.abspath(__file__), "--child", side, case, str(calls), floor_path]
    # A fixed hash seed: both runs then lay out their dictionaries alike.
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, check=False)
    if proc.returncode != 0:
        raise RuntimeError("callgrind failed:\n" + proc.stderr[-3000:])
    match = re.search(r"Collected : (\d+)", proc.stderr)
    return int(match.group(1))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "cases",
        nargs="*",
        help="cases (default all of display_time): "
        + ", ".join(CASES)
        + "; tokens: "
        + ", ".join(TOKEN_CASES)
        + "; beside: "
        + ", ".join(BESIDE_CASES),
    )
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
    print("Python %s; floor %s; %d calls" % (sys.version.split()[0], floor.convention, args.calls))
    print("%-16s %12s %12s %8s %14s %8s" % ("case", "veltrane Ir", "floor Ir", "v/floor", "text floor Ir", "t/floor"))
    work = tempfile.mkdtemp(prefix="veltrane-callgrind-")
    cases = args.cases or list(CASES)
    for group, members in (("tokens", TOKEN_CASES), ("beside", BESIDE_CASES)):
        if group in cases:
            cases[cases.index(group) : cases.index(group) + 1] = list(members)
    unknown = [case for case in cases if case not in CASES and case not in TOKEN_CASES and case not in BESIDE_CASES]
    if unknown:
        parser.error("unknown case %s" % ", ".join(unknown))
    for case in cases:
        per_call = {}
        calls = case_calls(case, args.calls)
        # The token cases have no text floor: their results are the cipher's.
        sides = ("veltrane", "floor") if case in TOKEN_CASES else ("veltrane", "floor", "text")
        for side in sides:
            few = count(side, case, 0, floor.__file__, os.path.join(work, "few"))
            out = os.path.join(work, "%s-%s.out" % (side, case))
            many = count(side, case, calls, floor.__file__, out)
            per_call[side] = (many - few) / calls
        text = "%14.0f %8.3f" % (per_call["text"], per_call["text"] / per_call["floor"]) if "text" in per_call else ""
        print(
            "%-16s %12.0f %12.0f %8.3f %s"
            % (case, per_call["veltrane"], per_call["floor"], per_call["veltrane"] / per_call["floor"], text)
        )
        sys.stdout.flush()
        if args.annotate:
            out = os.path.join(work, "inside-%s.out" % case)
            count("veltrane", case, calls, floor.__file__, out, inside_module=True)
            report = subprocess.run(
                ["callgrind_annotate", "--inclusive=yes", out], stdout=subprocess.PIPE, text=True, check=False
            ).stdout
            lines = report.splitlines()
            start = next((i for i, line in enumerate(lines) if "PROGRAM TOTALS" in line), 0)
            print("\n".join(line.replace(os.getcwd() + "/", "") for line in lines[start : start + 30]))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
