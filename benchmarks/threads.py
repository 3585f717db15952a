"""How calls scale with threads on a free-threaded interpreter.

Run with the environment's interpreter of a free-threaded build, the GIL
off (`make bench PY=3.13t` runs it after benchmarks/run.py):

    PYTHON_GIL=0 python benchmarks/threads.py [--quick] [--json OUT.json] [--threads 1,2,4,8]
                                              [--note TEXT]

For each case it measures calls per second with 1, 2, 4 and 8 threads (and
16, 32, ... up to the processors this process may use, and their number),
each thread making the same number of calls, and the same for the call
floor's `text_floor` (benchmarks/callfloor.cpp: a C function that does
nothing but return a fresh copy of a text, here the module's own result)
and for the plain-Python model of benchmarks/baseline.py, called the same
way in the same round. The factor of N threads is their calls per second
over one thread's; the figure that matters is the module's factor over the
floor's (1.0: the module scales as a C function that shares nothing does).
`--json` writes every sample with the settings, the machine (and its load
average before and after the run) and the commit, like benchmarks/run.py;
`make bench-threads PY=3.13t RECORD=1` writes benchmarks/threads-3.13t.json,
which the documentation's chart of calls against threads is drawn from.

Each thread compiles and runs its own loop function: the code object, its
constants, the argument objects and every result are made and owned by the
thread that uses them. What the threads share is only what is measured:
the function object called (and, inside it, whatever the function shares).
A shared loop, shared arguments or a shared result object do not scale even
for a function that does nothing: their reference counts are written by
every thread.
"""

import argparse
import json
import os
import platform
import statistics
import sys
import sysconfig
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # benchmarks/run.py, beside this file: the call floor's build

# name, the statements that make the arguments (run once per thread, by the
# thread), the call of the module, the call of the floor with the same
# shape, and the same call of the plain-Python model
# (benchmarks/baseline.py), which for the token pair shows how far json and
# cryptography themselves scale. `f`, `g` and `d` are the module's
# functions, `t` the floor, `pf`, `pg` and `pd` the model's.
CASES = [
    ("display_time(3661)", "", "f(3661)", "t(3661)", "pf(3661)"),
    ("display_time(3661.5)", "", "f(3661.5)", "t(3661.5)", "pf(3661.5)"),
    (
        "display_time(seconds=3661, granularity=3)",
        "",
        "f(seconds=3661, granularity=3)",
        "t(seconds=3661, granularity=3)",
        "pf(seconds=3661, granularity=3)",
    ),
    (
        "token pair (gen_auth_token, decrypt_auth_token)",
        "r = {'user': 'ada', 'n': 7}; k = bytes(range(32)); v = bytes(range(100, 116))",
        "d(g(r, k, v), k, v)",
        "t(t(r, k, v), k, v)",
        "pd(pg(r, k, v), k, v)",
    ),
]
# The sides of every case, in the order each round times them.
SIDES = ("module", "floor", "python")

LOOP = """
def loop(n):
    f = F
    g = G
    d = D
    t = T
    pf = PF
    pg = PG
    pd = PD
{setup}
    for _ in range(n):
        {call}
"""
# The module's result for the case, once.
FIRST = """
def loop():
    f = F
    g = G
    d = D
{setup}
    return {call}
"""


def loop_source(setup, call, template=LOOP):
    body = "\n".join("    " + line.strip() for line in setup.split(";") if line.strip())
    return template.format(setup=body, call=call)


def make_loop(source, functions):
    """The loop function, compiled by the calling thread for itself."""
    namespace = dict(functions)
    exec(compile(source, "<thread loop>", "exec"), namespace)
    return namespace["loop"]


def calls_per_second(source, functions, threads, number):
    """One round: `threads` threads each making `number` calls at once."""
    barrier = threading.Barrier(threads)
    errors = []
    # Each thread's own start and end: the span from the first start to the
    # last end is the round's time (the main thread may wake from a barrier
    # well after the workers did).
    starts = []
    ends = []

    def worker():
        try:
            loop = make_loop(source, functions)
            loop(max(1, number // 20))  # warm up, and fill the thread's own caches
        except BaseException as exc:  # reported by the caller
            errors.append(exc)
            barrier.abort()
            return
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            return
        start = time.perf_counter()
        try:
            loop(number)
        except BaseException as exc:
            errors.append(exc)
        ends.append(time.perf_counter())
        starts.append(start)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]
    return threads * number / (max(ends) - min(starts))


def calibrate(source, functions, min_time):
    number = 1000
    while True:
        loop = make_loop(source, functions)
        start = time.perf_counter()
        loop(number)
        elapsed = time.perf_counter() - start
        if elapsed >= min_time / 10:
            return max(1000, int(number * min_time / elapsed))
        number *= 10


def run_case(case, module, floor, baseline, thread_counts, rounds, min_time):
    name, setup, *calls = case
    functions = {
        "F": module.display_time,
        "G": module.gen_auth_token,
        "D": module.decrypt_auth_token,
        "T": floor.text_floor,
        "PF": baseline.display_time,
        "PG": baseline.gen_auth_token,
        "PD": baseline.decrypt_auth_token,
    }
    sides = {side: loop_source(setup, call) for side, call in zip(SIDES, calls)}
    # The floor returns the module's own result (a phrase), or for the token
    # pair a text as long as the token.
    result = make_loop(loop_source(setup, calls[0], FIRST), functions)()
    floor.set_text(result if isinstance(result, str) else "x" * len(result))
    numbers = {side: calibrate(source, functions, min_time) for side, source in sides.items()}
    rates = {side: {n: [] for n in thread_counts} for side in sides}
    for _ in range(rounds):
        for n in thread_counts:
            for side, source in sides.items():
                rates[side][n].append(calls_per_second(source, functions, n, numbers[side]))
    # `calls` is each thread's number of calls in a round, per side.
    row = {"name": name, "calls": numbers, "threads": {}}
    for n in thread_counts:
        row["threads"][str(n)] = {side: statistics.median(rates[side][n]) for side in sides}
        row["threads"][str(n)]["samples"] = {side: rates[side][n] for side in sides}
    one = row["threads"][str(thread_counts[0])]
    for n in thread_counts:
        cell = row["threads"][str(n)]
        for side in sides:
            cell[side + "_factor"] = cell[side] / one[side]
        cell["relative"] = cell["module_factor"] / cell["floor_factor"]
    return row


def fmt_rate(rate):
    return "%7.2fM" % (rate / 1e6)


def print_row(row, thread_counts):
    print(row["name"])
    print(
        "  %-8s %10s %10s %8s %8s %8s" % ("threads", "module/s", "floor/s", "module", "floor", "ratio")
        + "  %10s %8s" % ("python/s", "python")
    )
    for n in thread_counts:
        c = row["threads"][str(n)]
        print(
            "  %-8d %10s %10s %7.2fx %7.2fx %8.2f"
            % (n, fmt_rate(c["module"]), fmt_rate(c["floor"]), c["module_factor"], c["floor_factor"], c["relative"])
            + "  %10s %7.2fx" % (fmt_rate(c["python"]), c["python_factor"])
        )
    sys.stdout.flush()


def module_version():
    try:
        from importlib.metadata import version

        return version("veltrane")
    except Exception:  # not installed as a distribution
        return "(version unknown)"


def available_processors():
    """The processors this process may run on (its affinity, as taskset sets it)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def default_thread_counts(processors):
    """1, 2, 4 and 8, then the powers of two the processors allow, and their number."""
    counts = {1, 2, 4, 8, processors}
    n = 16
    while n < processors:
        counts.add(n)
        n *= 2
    return sorted(counts)


def main(argv=None):
    processors = available_processors()
    default_threads = ",".join(str(n) for n in default_thread_counts(processors))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run: few rounds, figures not stable")
    parser.add_argument("--json", metavar="PATH", help="also write every sample, the settings and the machine as JSON")
    parser.add_argument(
        "--threads",
        default=default_threads,
        help="the thread counts (default 1, 2, 4, 8 and up to the processors: here %s)" % default_threads,
    )
    parser.add_argument("--rounds", type=int, help="rounds per thread count (default 5, --quick 1)")
    parser.add_argument("--min-time", type=float, help="seconds of one thread's calls per round (default 0.2)")
    parser.add_argument("--only", metavar="TEXT", help="run only the cases whose name contains TEXT")
    parser.add_argument(
        "--note", default="", help="a sentence kept in the record's settings: what else the machine was doing"
    )
    args = parser.parse_args(argv)
    thread_counts = [int(n) for n in args.threads.split(",")]
    rounds = args.rounds or (1 if args.quick else 5)
    min_time = args.min_time or (0.02 if args.quick else 0.2)

    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    import veltrane

    floor = run.load_call_floor()
    baseline = run.load_baseline()
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    load_before = os.getloadavg()
    print(
        "threads: Python %s, %s, GIL %s, %d processors, load %.1f, the module %s"
        % (
            platform.python_version(),
            "free-threaded" if free_threaded else "with the GIL",
            "on" if gil else "off",
            processors,
            load_before[0],
            module_version(),
        )
    )
    if gil:
        print(
            "threads: the GIL is on, so the factors show no parallel speed-up (PYTHON_GIL=0 on a free-threaded build)"
        )
    started = time.time()
    rows = []
    for case in CASES:
        if args.only and args.only not in case[0]:
            continue
        rows.append(run_case(case, veltrane, floor, baseline, thread_counts, rounds, min_time))
        print_row(rows[-1], thread_counts)
    if args.json:
        # The same environment as benchmarks/run.py's records (interpreter,
        # cryptography, commit, machine, date), with the processors this
        # run could use and the machine's load around it.
        env = run.environment(veltrane, "veltrane")
        env["machine"]["available_processors"] = processors
        env["machine"]["load_average"] = {"start": list(load_before), "end": list(os.getloadavg())}
        record = dict(
            env,
            free_threaded=free_threaded,
            gil_enabled=gil,
            call_floor=floor.convention,
            settings={
                "quick": args.quick,
                "rounds": rounds,
                "min_time": min_time,
                "thread_counts": thread_counts,
                "note": args.note,
            },
            elapsed=time.time() - started,
            cases=rows,
        )
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(record, out, indent=1)
            out.write("\n")
        print("wrote %s" % args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
