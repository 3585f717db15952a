"""Benchmark the veltrane extension against the plain-Python baseline.

Run with the interpreter whose environment has the module installed:

    python benchmarks/run.py [--quick] [--json OUT.json] [--module NAME]

For every case it prints the time per call of the module and of
baseline.py measured in the same run, their ratio and a "floor". For the
crypto functions the floor is the same json / cryptography calls written as
one statement with no function around them. For display_time it is the call
floor: a C function that does nothing (benchmarks/callfloor.cpp, built by this
script), declared with the calling convention the module uses and called
with the same arguments.  A scale section gives the time per
byte of sealing and unsealing at 1 MiB and 16 MiB, and the peak memory of
sealing one 16 MiB record, each side in a fresh child process.

``--module baseline`` benchmarks a second copy of the baseline against the
first one, which checks the harness without the extension.
"""

import argparse
import builtins
import datetime
import gc
import importlib
import importlib.util
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
BASELINE_PATH = os.path.join(HERE, "baseline.py")

KEY = bytes(range(32))  # AES-256
IV = bytes(range(100, 116))
BAD_KEY = b"12345"  # five bytes: not an AES key size

KIB = 1024
MIB = 1024 * 1024

# Python 3.7 makes cryptography warn about the interpreter's age on import;
# the warning says nothing about what is measured here.
warnings.filterwarnings("ignore", message=r".*Python 3\.7 is no longer supported")


def load_file_module(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_subject(module_name):
    """The module under test; the name "baseline" gives a private copy of it."""
    if module_name in ("baseline", "benchmarks.baseline"):
        return load_file_module("baseline_under_test", BASELINE_PATH)
    return importlib.import_module(module_name)


def load_baseline():
    return load_file_module("veltrane_baseline", BASELINE_PATH)


def load_call_floor():
    """benchmarks/callfloor.cpp compiled for this interpreter and imported.

    It is built with setuptools (which every environment of the project
    has, as the module's own build needs it) into a temporary directory, so
    that nothing is left in the source tree.
    """
    from setuptools import Distribution, Extension
    from setuptools.command.build_ext import build_ext

    # The module's setup.py (which only defines functions when imported)
    # knows what a C++ build needs from the interpreter's configuration.
    setup_py = load_file_module("veltrane_setup", os.path.join(HERE, os.pardir, "setup.py"))

    class FloorBuild(build_ext):
        def build_extensions(self):
            setup_py._fill_cxx_linker(self.compiler)
            super().build_extensions()

    build_dir = tempfile.mkdtemp(prefix="veltrane-callfloor-")
    # It takes the convention switch from the module's own src/compat.h.
    std = "/std:c++17" if sys.platform == "win32" else "-std=c++17"
    dist = Distribution(
        {
            "name": "callfloor",
            "cmdclass": {"build_ext": FloorBuild},
            "ext_modules": [
                Extension(
                    "callfloor",
                    [os.path.join(HERE, "callfloor.cpp")],
                    include_dirs=[os.path.join(HERE, os.pardir, "src")],
                    extra_compile_args=[std],
                )
            ],
        }
    )
    command = dist.get_command_obj("build_ext")
    command.build_lib = build_dir
    command.build_temp = os.path.join(build_dir, "temp")
    command.ensure_finalized()
    command.run()
    return load_file_module("callfloor", command.get_ext_fullpath("callfloor"))


def load_sides(module_name):
    """Return (module under test, baseline), always two distinct objects."""
    return load_subject(module_name), load_baseline()


# ---------------------------------------------------------------------------
# Records


def json_size(record):
    return len(json.dumps(record, ensure_ascii=False).encode("utf8"))


def make_record(target):
    """A token record whose UTF-8 JSON text is at most ``target`` bytes and
    within one entry of it.

    Small records are a flat claim set; larger ones carry a list of entries
    shaped like user rows.  A few non-ASCII letters keep the
    ``ensure_ascii=False`` path honest (they stay Latin-1, so the JSON text
    remains one byte per character in memory).
    """
    small = {"sub": 1001, "name": "Zoë", "role": "admin"}
    if target <= 2 * json_size(small):
        return small

    def entry(i):
        return {"id": i, "login": "user-%07d" % i, "city": "Zürich", "active": i % 3 != 0, "score": (i * 7919) % 1000}

    # The length of one entry's JSON text varies only with the digits of
    # "id" and "score" and with the spelling of "active"; counting it
    # directly avoids serialising a large record just to measure it.
    fixed = json_size(entry(0)) - len("0") - len("0") - len("false")
    record = {"sub": 1001, "name": "Zoë Ångström", "role": "admin", "iat": 1700000000, "entries": []}
    size = json_size(record)
    count = 0
    while True:
        e = entry(count)
        step = fixed + len(str(e["id"])) + len(str(e["score"])) + (4 if e["active"] else 5) + (2 if count else 0)
        if size + step > target:
            break
        size += step
        count += 1
    record["entries"] = [entry(i) for i in range(count)]
    return record


# ---------------------------------------------------------------------------
# Timing


class Settings:
    def __init__(self, quick, repeats=None, min_time=None):
        self.quick = quick
        self.repeats = repeats or (3 if quick else 21)
        self.min_time = min_time if min_time is not None else (0.01 if quick else 0.05)


def calibrate(timer, min_time):
    """Loop count that makes one repetition last at least ``min_time``."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= min_time:
            return number
        if elapsed <= 0:
            number *= 10
        else:
            number = max(number * 2, int(number * min_time * 1.2 / elapsed))


def quantile(values, q):
    """Linear-interpolation quantile (statistics.quantiles is 3.8+)."""
    xs = sorted(values)
    pos = (len(xs) - 1) * q
    low = int(pos)
    high = min(low + 1, len(xs) - 1)
    return xs[low] + (xs[high] - xs[low]) * (pos - low)


def spread(values):
    """Interquartile range relative to the median."""
    med = statistics.median(values)
    return (quantile(values, 0.75) - quantile(values, 0.25)) / med if med else 0.0


def summarise(samples, number):
    return {
        "median": statistics.median(samples),
        "min": min(samples),
        "max": max(samples),
        "spread": spread(samples),
        "number": number,
        "repeats": len(samples),
        "samples": samples,
    }


def paired_ratio(result, top, bottom):
    """Median and spread of the ratios of samples taken in the same round."""
    ratios = [a / b for a, b in zip(result[top]["samples"], result[bottom]["samples"])]
    return statistics.median(ratios), spread(ratios)


def measure(variants, settings):
    """Time several (label, stmt, globals) variants of one case.

    The repetitions are interleaved in rounds (A B C, A B C, ...) so that
    slow drift of the machine hits every variant of a round alike; each
    sample is the time per call in seconds.
    """
    timers = [(label, timeit.Timer(stmt, globals=g)) for label, stmt, g in variants]
    numbers = {label: calibrate(timer, settings.min_time) for label, timer in timers}
    samples = {label: [] for label, _ in timers}
    for _ in range(settings.repeats):
        for label, timer in timers:
            number = numbers[label]
            samples[label].append(timer.timeit(number) / number)
    return {label: summarise(samples[label], numbers[label]) for label, _ in timers}


# ---------------------------------------------------------------------------
# Cases

# Each floor is (statements, final expression, temporaries).  The timed
# statement drops the final value at once, as a discarded function result is
# dropped, and deletes its temporaries, as a returning function does (left
# alive into the next call, a megabyte buffer changes how the allocator
# serves that call); only the one-off check keeps the value, as ``out``.
FLOOR_HASH = (
    'h = hashes.Hash(hashes.SHA256(), backend=b); h.update(bytearray(p, "utf-8")); ',
    'h.finalize().hex()',
    'h',
)
FLOOR_SEAL = (
    'c = Cipher(algorithms.AES(k), modes.CBC(v), backend=b).encryptor(); '
    'd = json.dumps(r, ensure_ascii=False).encode("utf8"); '
    'd += s * (64 - len(d) % 64); ',
    'c.update(d) + c.finalize()',
    'c, d',
)
FLOOR_UNSEAL = (
    'c = Cipher(algorithms.AES(k), modes.CBC(v), backend=b).decryptor(); ',
    'c.update(t) + c.finalize()',
    'c',
)
# The failing floor: the cipher construction that refuses the key.
FLOOR_BAD_KEY = (
    '',
    'Cipher(algorithms.AES(k), modes.CBC(v), backend=b)',
    '',
)


def floor_globals(baseline, **values):
    g = {
        "json": baseline.json,
        "hashes": baseline.hashes,
        "Cipher": baseline.Cipher,
        "algorithms": baseline.algorithms,
        "modes": baseline.modes,
        "b": baseline._backend,
        "s": b" ",
    }
    g.update(values)
    return g


class Case:
    """One benchmark row.

    ``expr`` is evaluated with ``f`` bound to the function of each side and
    the case's values as further globals.  A failing case names the exception
    it expects; its timed statements catch exactly that.  ``floor`` is a
    (statements, final expression) pair, see FLOOR_HASH.
    """

    def __init__(
        self,
        name,
        group,
        func,
        expr,
        values=None,
        raises=None,
        floor=None,
        floor_values=None,
        around=None,
        call_floor=False,
    ):
        self.name = name
        self.group = group
        self.func = func
        self.expr = expr
        self.values = values or {}
        self.raises = raises
        self.floor = floor
        self.floor_values = floor_values or {}
        self.around = around  # callable() -> context manager for the case
        # The floor is the call of a do-nothing C function with the same
        # arguments (the expression with `f` bound to it).
        self.call_floor = call_floor

    def wrap(self, stmt):
        if self.raises is None:
            return stmt
        return "try:\n    %s\nexcept %s:\n    pass" % (stmt, self.raises.__name__)

    def stmt(self):
        return self.wrap(self.expr)

    def floor_stmt(self):
        statements, final, temporaries = self.floor
        stmt = statements + final
        if temporaries:
            stmt += "; del " + temporaries
        return self.wrap(stmt)

    def floor_check_stmt(self):
        statements, final, _ = self.floor
        return statements + "out = " + final

    def side_globals(self, module):
        g = {"f": getattr(module, self.func)}
        g.update(self.values)
        return g


class WithoutIntervals:
    """Delete ``intervals`` from both modules for the case, then restore it."""

    def __init__(self, *modules):
        self.modules = modules
        self.saved = []

    def __enter__(self):
        self.saved = [(m, m.intervals) for m in self.modules]
        for m in self.modules:
            del m.intervals
        return self

    def __exit__(self, *exc):
        for m, value in self.saved:
            m.intervals = value
        return False


class Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def build_cases(subject, baseline):
    all_units = 604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5

    def duration(name, group, expr, values=None):
        return Case(name, group, "display_time", expr, values, call_floor=True)

    cases = [
        duration("display_time(0)", "display_time", "f(0)"),
        duration("display_time(60)", "display_time", "f(60)"),
        duration("display_time(3661)", "display_time", "f(3661)"),
        duration("display_time(all units, None)", "display_time", "f(x, None)", {"x": all_units}),
        duration("display_time(-1)", "display_time", "f(-1)"),
        duration("display_time(3661.5)", "display_time float", "f(3661.5)"),
        duration("display_time(200 digits)", "display_time bigint", "f(x)", {"x": 10**199 + 1234567}),
        duration("display_time(seconds=3661, granularity=3)", "display_time", "f(seconds=3661, granularity=3)"),
    ]
    # Each result stored as the prompt stores `_` in builtins, which the
    # module watches and reads no cached answer from: the pair costs the
    # same against the baseline.
    stored = 'w.__setitem__("_", f(3661)) or w["_"]'
    cases += [
        duration("display_time(3661) stored in builtins", "display_time beside", stored, {"w": vars(builtins)}),
        duration("display_time(3661) stored in a plain dict", "display_time beside", stored, {"w": {}}),
    ]

    for label, password in (("short", "correct horse"), ("1 KiB", "pässwörd-" * 93 + "x")):
        cases.append(
            Case(
                "get_password_hash(%s)" % label,
                "crypto",
                "get_password_hash",
                "f(p)",
                {"p": password},
                floor=FLOOR_HASH,
                floor_values={"p": password},
            )
        )

    sizes = (("50 B", 50), ("1 KiB", KIB), ("64 KiB", 64 * KIB), ("1 MiB", MIB))
    for label, size in sizes:
        record = make_record(size)
        cases.append(
            Case(
                "gen_auth_token(%s)" % label,
                "crypto",
                "gen_auth_token",
                "f(r, k, v)",
                {"r": record, "k": KEY, "v": IV},
                floor=FLOOR_SEAL,
                floor_values={"r": record, "k": KEY, "v": IV},
            )
        )
    for label, size in sizes:
        token = baseline.gen_auth_token(make_record(size), KEY, IV)
        cases.append(
            Case(
                "decrypt_auth_token(%s)" % label,
                "crypto",
                "decrypt_auth_token",
                "f(t, k, v)",
                {"t": token, "k": KEY, "v": IV},
                floor=FLOOR_UNSEAL,
                floor_values={"t": token, "k": KEY, "v": IV},
            )
        )

    cases += [
        Case("fail: display_time() TypeError", "failure", "display_time", "f()", raises=TypeError),
        Case(
            "fail: display_time NameError",
            "failure",
            "display_time",
            "f(3661)",
            raises=NameError,
            around=lambda: WithoutIntervals(subject, baseline),
        ),
        Case(
            "fail: gen_auth_token bad key",
            "failure",
            "gen_auth_token",
            "f(r, k, v)",
            {"r": make_record(50), "k": BAD_KEY, "v": IV},
            raises=ValueError,
            floor=FLOOR_BAD_KEY,
            floor_values={"k": BAD_KEY, "v": IV},
        ),
    ]
    return cases


def check_case(case, subject, baseline):
    """Run the case once per side; 'ok' when both agree with each other.

    A failing case passes when every side, the floor included, raises the
    expected exception; any other case when all results are equal.
    """

    def outcome(run):
        try:
            return ("value", run())
        except Exception as exc:  # compared, not handled
            return ("raised", type(exc).__name__)

    def run_floor():
        g = floor_globals(baseline, **case.floor_values)
        exec(case.floor_check_stmt(), g)
        return g["out"]

    outcomes = [outcome(lambda m=m: eval(case.expr, case.side_globals(m))) for m in (subject, baseline)]
    if case.floor:
        outcomes.append(outcome(run_floor))
    if case.raises is not None:
        expected = ("raised", case.raises.__name__)
        bad = [o for o in outcomes if o != expected]
    else:
        bad = [o for o in outcomes if o[0] != "value" or o != outcomes[1]]
    if not bad:
        return "ok"
    return "DIFF " + ", ".join(o[1] if o[0] == "raised" else "value" for o in outcomes)


def run_cases(cases, subject, baseline, settings, progress, call_floor):
    rows = []
    for case in cases:
        around = case.around() if case.around else Nothing()
        with around:
            check = check_case(case, subject, baseline)
            variants = [
                ("veltrane", case.stmt(), case.side_globals(subject)),
                ("baseline", case.stmt(), case.side_globals(baseline)),
            ]
            if case.floor:
                variants.append(("floor", case.floor_stmt(), floor_globals(baseline, **case.floor_values)))
            elif case.call_floor:
                g = dict(case.values, f=call_floor.floor)
                variants.append(("floor", case.stmt(), g))
            result = measure(variants, settings)
        ratio, ratio_spread = paired_ratio(result, "veltrane", "baseline")
        floor_ratio = floor_spread = None
        if "floor" in result:
            floor_ratio, floor_spread = paired_ratio(result, "veltrane", "floor")
        row = {
            "case": case.name,
            "group": case.group,
            "veltrane": result["veltrane"],
            "baseline": result["baseline"],
            "floor": result.get("floor"),
            "ratio": ratio,
            "ratio_spread": ratio_spread,
            "floor_ratio": floor_ratio,
            "floor_ratio_spread": floor_spread,
            "check": check,
        }
        rows.append(row)
        progress(row)
    return rows


# ---------------------------------------------------------------------------
# Scale: time per byte and peak memory


def run_scale(subject, baseline, settings):
    sizes = (("1 MiB", MIB), ("16 MiB", 16 * MIB))
    records = {label: make_record(size) for label, size in sizes}
    tokens = {label: baseline.gen_auth_token(records[label], KEY, IV) for label, _ in sizes}
    scale_settings = Settings(
        settings.quick, repeats=2 if settings.quick else 7, min_time=0.0 if settings.quick else 0.3
    )
    out = {}
    for func in ("gen_auth_token", "decrypt_auth_token"):
        variants = []
        for label, _ in sizes:
            first = records[label] if func == "gen_auth_token" else tokens[label]
            for side, module in (("veltrane", subject), ("baseline", baseline)):
                g = {"f": getattr(module, func), "a": first, "k": KEY, "v": IV}
                variants.append(("%s|%s" % (side, label), "f(a, k, v)", g))
        result = measure(variants, scale_settings)
        per_func = {}
        for side in ("veltrane", "baseline"):
            per_byte = {}
            for label, _ in sizes:
                nbytes = len(tokens[label])
                r = result["%s|%s" % (side, label)]
                per_byte[label] = {
                    "bytes": nbytes,
                    "per_call": r["median"],
                    "per_byte": r["median"] / nbytes,
                    "spread": r["spread"],
                }
            per_byte["ratio_16_1"] = per_byte["16 MiB"]["per_byte"] / per_byte["1 MiB"]["per_byte"]
            per_func[side] = per_byte
        out[func] = per_func
    return out


def vm_hwm_kib():
    """Peak resident set of this process image alone (Linux), or None."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def memory_child(module_name, side, size):
    """Child process body: peak RSS around sealing one record, as JSON.

    ru_maxrss is the figure reported; VmHWM is kept beside it as a check,
    since Linux carries a parent's peak over into a child's ru_maxrss.
    """
    import resource

    def maxrss_kib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux

    module = load_subject(module_name) if side == "veltrane" else load_baseline()
    seal = module.gen_auth_token
    gc.collect()
    start = maxrss_kib()
    record = make_record(size)
    built = maxrss_kib()
    token = seal(record, KEY, IV)
    sealed = maxrss_kib()
    json.dump(
        {
            "side": side,
            "start_kib": start,
            "built_kib": built,
            "sealed_kib": sealed,
            "vm_hwm_kib": vm_hwm_kib(),
            "token_bytes": len(token),
        },
        sys.stdout,
    )


def run_memory(module_name, size):
    """Peak memory of sealing one record of ``size`` bytes, per side.

    Run it while this process is still small: a child's ru_maxrss starts at
    its parent's resident set at the time of the fork.
    """
    out = {}
    for side in ("veltrane", "baseline"):
        cmd = [sys.executable, os.path.abspath(__file__), "--module", module_name, "--memory-child", side, str(size)]
        proc = subprocess.run(cmd, capture_output=True, text=True, check=False)
        if proc.returncode != 0:
            raise RuntimeError("memory child for %s failed:\n%s" % (side, proc.stderr))
        data = json.loads(proc.stdout)
        data["delta_kib"] = data["sealed_kib"] - data["built_kib"]
        out[side] = data
    out["peak_ratio"] = out["veltrane"]["sealed_kib"] / out["baseline"]["sealed_kib"]
    out["delta_ratio"] = (
        out["veltrane"]["delta_kib"] / out["baseline"]["delta_kib"] if out["baseline"]["delta_kib"] else None
    )
    return out


# ---------------------------------------------------------------------------
# Report


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def fmt_spread(value):
    return "-" if value is None else "%.1f" % (100 * value)


def fmt_ratio(value):
    return "-" if value is None else "%.3f" % value


ROW_FORMAT = "%-42s %9s %9s %7s %5s %9s %7s %5s  %s"


def print_header():
    print(ROW_FORMAT % ("case", "veltrane", "baseline", "ratio", "iqr%", "floor", "v/floor", "iqr%", "check"))
    print("-" * 105)


def print_row(row):
    print(
        ROW_FORMAT
        % (
            row["case"],
            fmt_time(row["veltrane"]["median"]),
            fmt_time(row["baseline"]["median"]),
            fmt_ratio(row["ratio"]),
            fmt_spread(row["ratio_spread"]),
            fmt_time(row["floor"]["median"] if row["floor"] else None),
            fmt_ratio(row["floor_ratio"]),
            fmt_spread(row["floor_ratio_spread"]),
            row["check"],
        )
    )
    sys.stdout.flush()


def print_scale(scale):
    print()
    print("%-20s %-9s %14s %14s %8s" % ("scale", "side", "1 MiB ns/B", "16 MiB ns/B", "16/1"))
    print("-" * 70)
    for func, per_func in scale.items():
        for side, data in per_func.items():
            print(
                "%-20s %-9s %14.3f %14.3f %8.3f"
                % (func, side, data["1 MiB"]["per_byte"] * 1e9, data["16 MiB"]["per_byte"] * 1e9, data["ratio_16_1"])
            )


def print_memory(memory):
    print()
    print("%-28s %12s %12s" % ("seal one 16 MiB record", "delta MiB", "peak MiB"))
    print("-" * 54)
    for side in ("veltrane", "baseline"):
        d = memory[side]
        print("%-28s %12.1f %12.1f" % (side, d["delta_kib"] / 1024.0, d["sealed_kib"] / 1024.0))
    print("%-28s %12s %12s" % ("veltrane/baseline", fmt_ratio(memory["delta_ratio"]), fmt_ratio(memory["peak_ratio"])))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def git_commit():
    """The checkout's commit; inside a Debian root, which may have no git or
    not see the repository of a worktree, the one that `make` read before
    entering it (VELTRANE_BENCH_COMMIT)."""
    try:
        proc = subprocess.run(
            ["git", "-C", HERE, "rev-parse", "HEAD"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            check=False,
        )
        commit = proc.stdout.strip()
    except OSError:
        commit = ""
    return commit or os.environ.get("VELTRANE_BENCH_COMMIT") or None


def environment(subject, module_name):
    import cryptography

    return {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "executable": sys.executable,
        "cryptography": cryptography.__version__,
        "module": module_name,
        "module_file": getattr(subject, "__file__", None),
        "commit": git_commit(),
        "machine": {
            "processor": platform.processor(),
            "cpu_model": cpu_model(),
            "nproc": os.cpu_count(),
            "platform": platform.platform(),
        },
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run: few repetitions, figures not stable")
    parser.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    parser.add_argument(
        "--module",
        default="veltrane",
        help="module under test (default veltrane; 'baseline' times a second copy of the baseline)",
    )
    parser.add_argument("--repeats", type=int, help="repetitions per case")
    parser.add_argument("--min-time", type=float, help="seconds per repetition")
    parser.add_argument("--only", metavar="TEXT", help="run only the cases whose name contains TEXT")
    parser.add_argument("--no-scale", action="store_true", help="skip the time-per-byte and memory section")
    parser.add_argument("--memory-child", nargs=2, metavar=("SIDE", "BYTES"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.memory_child:
        side, size = args.memory_child
        memory_child(args.module, side, int(size))
        return 0

    settings = Settings(args.quick, args.repeats, args.min_time)
    subject, baseline = load_sides(args.module)
    call_floor = load_call_floor()
    env = environment(subject, args.module)
    env["call_floor"] = call_floor.convention
    started = time.time()

    print("Python %s (%s), cryptography %s" % (env["python"], env["executable"], env["cryptography"]))
    print("module %s from %s" % (args.module, env["module_file"]))
    print(
        "CPU %s, %s cores; %d repeats of >= %.2f s each%s"
        % (
            env["machine"]["cpu_model"],
            env["machine"]["nproc"],
            settings.repeats,
            settings.min_time,
            " (quick)" if settings.quick else "",
        )
    )
    print("display_time's floor: a do-nothing C function, %s" % call_floor.convention)
    print()

    scale = memory = None
    if not args.no_scale:
        memory = run_memory(args.module, 16 * MIB)
    print_header()
    cases = [case for case in build_cases(subject, baseline) if args.only is None or args.only in case.name]
    rows = run_cases(cases, subject, baseline, settings, print_row, call_floor)
    if not args.no_scale:
        scale = run_scale(subject, baseline, settings)
        print_scale(scale)
        print_memory(memory)

    elapsed = time.time() - started
    print()
    print("total %.0f s" % elapsed)
    bad = [row["case"] for row in rows if row["check"] != "ok"]
    if bad:
        print("results differ from the baseline: %s" % ", ".join(bad))

    if args.json:
        report = dict(
            env,
            settings={"quick": settings.quick, "repeats": settings.repeats, "min_time": settings.min_time},
            elapsed=elapsed,
            cases=rows,
            scale=scale,
            memory=memory,
        )
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)
            f.write("\n")
        print("wrote %s" % args.json)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
