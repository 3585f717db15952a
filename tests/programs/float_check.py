"""display_time's float text against plain Python, over doubles of every kind.

The module writes a whole-number phrase value below 2**53 in magnitude
itself (its digits and ".0") and leaves every other value to the
interpreter's repr; it also divides such values as whole numbers instead of
taking the interpreter's float steps. Both must give exactly what
benchmarks/baseline.py gives, for every double: the repr layout (the
exponent form from 1e16 and below 1e-4, `e+XX`, `.0`, `inf`, `nan`,
`-0.0`) and each floor division to the last bit, on every processor.

Each double is run through `display_time(x)` and `display_time(x, None)` of
both, and the results, or the type and text of the exceptions, must be
equal. The categories:

- fixed sets, checked whole whatever the count: every power of two
  (subnormal ones included) and every power of ten in the double range,
  each with its neighbours one representable step away, of both signs;
  the boundaries of the exponent form and of the 2**53 shortcut, on the
  input itself (2**53, 1e16, 1e-4, 2**63, ...) and for each unit as the
  quotient (q * unit, q around 2**53 and 1e16, with remainders and ulp
  neighbours); and the special values (zeros, infinities, NaNs with and
  without payloads, the extremes);
- random ones, COUNT in all, each batch from its own seed: 64-bit patterns,
  values spread evenly over the exponents 2**-40 to 2**110 (where phrases
  have many parts and the weeks quotient crosses 2**53 and 1e16), decimal
  fractions n / 10**k, subnormals, and quotient bands: doubles whose walk
  leaves each unit (not only weeks: the remainders that huge values leave
  behind reach the smaller units) a quotient within a factor of four of
  2**53 or of 1e16, with exponents found by a seeded search at start.

    python tests/programs/float_check.py [--count N] [--seed N] [--jobs N] [--show N]

The output gives each category's doubles, the number of calls, the wall
time and the rate, and for the quotient bands how many quotients landed
within a factor of two below and above their boundary. Any difference
makes the exit status 1 and prints the first ones (the double in hex, its
repr, the granularity and both texts). The same seed and count check the
same doubles on every processor, but for the quotient bands: those are
picked by plain Python's own float arithmetic, which on i386's x87 rounds
twice and so picks a few others. tests/test_display_time.py runs a small
sample of every category (`sample`).
"""

import argparse
import math
import multiprocessing
import os
import platform
import random
import struct
import sys
import time

import veltrane

TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TREE, "benchmarks"))
import baseline  # the plain-Python functions

UNITS = [count for _, count in baseline.intervals]
UNIT_NAMES = [name for name, _ in baseline.intervals]
SIGN = 1 << 63
MAX_ORDINAL = 0x7FF0000000000000  # +inf; beyond it lie the NaNs
BOUNDARIES = {"2**53": 2**53, "1e16": 10**16}


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def to_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def ordinal(x):
    """The position of x among the doubles, ordered by value (±0 share 0)."""
    bits = to_bits(x)
    return -(bits - SIGN) if bits & SIGN else bits


def from_ordinal(n):
    n = max(-MAX_ORDINAL, min(MAX_ORDINAL, n))
    return from_bits(n if n >= 0 else -n | SIGN)


def neighbours(x, steps=1):
    """x and the doubles up to `steps` representable steps either side."""
    at = ordinal(x)
    return [from_ordinal(at + d) for d in range(-steps, steps + 1)]


def both_signs(values):
    return [v for x in values for v in (x, -x)]


# --- fixed sets ----------------------------------------------------------------


def powers_of_two():
    return both_signs(v for e in range(-1074, 1024) for v in neighbours(math.ldexp(1.0, e)))


def powers_of_ten():
    # float("1e-323") is the smallest power of ten above the least subnormal.
    return both_signs(v for k in range(-323, 309) for v in neighbours(float("1e%d" % k)))


def boundaries():
    values = []
    # On the input itself: the 2**53 shortcut, repr's exponent form, the
    # 64-bit edges, and fractions of the smallest units.
    for edge in (2.0**53, 1e16, 1e-4, 1e-5, 2.0**63, 2.0**64, 1e22, 1e23):
        values += neighbours(edge, 8)
    for j in range(9):
        values += [float(2**53 - j), float(2**53 + j), float(2**53 - j * UNITS[0] - 1)]
    # q * count for q around each boundary and every unit's count (for
    # weeks, q is the quotient itself), plus a remainder below that unit, and
    # the doubles next to it.
    for count in UNITS:
        for edge in BOUNDARIES.values():
            for q in range(edge - 8, edge + 9):
                exact = q * count
                values += [float(exact + r) for r in (1, count - 1, count // 2)]
                values += neighbours(float(exact), 2)
    return both_signs(values)


def specials():
    values = [
        0.0,
        1.0,
        0.5,
        59.5,
        3661.5,
        604799.5,
        2.0**53 - 0.5,
        1e15 + 0.3,
        float("inf"),
        float("nan"),
        sys.float_info.max,
        sys.float_info.min,
        sys.float_info.epsilon,
        math.ldexp(1.0, -1074),
        from_bits(0x000FFFFFFFFFFFFF),
    ]
    values += [from_bits(bits) for bits in (0x7FF0000000000001, 0x7FF8000000000001, 0x7FFFFFFFFFFFFFFF)]
    return both_signs(values)


FIXED = {
    "powers of two": powers_of_two,
    "powers of ten": powers_of_ten,
    "boundaries": boundaries,
    "specials": specials,
}


# --- random categories ----------------------------------------------------------


def random_bits(rng, n):
    return [from_bits(rng.getrandbits(64)) for _ in range(n)]


def spread_exponents(rng, n):
    return [
        from_bits(rng.getrandbits(1) << 63 | rng.randint(1023 - 40, 1023 + 110) << 52 | rng.getrandbits(52))
        for _ in range(n)
    ]


def decimal_fractions(rng, n):
    return [
        (1 - 2 * rng.getrandbits(1)) * rng.randrange(10 ** rng.randint(1, 17)) / 10 ** rng.randint(0, 6)
        for _ in range(n)
    ]


def subnormals(rng, n):
    return [from_bits(rng.getrandbits(1) << 63 | rng.getrandbits(52)) for _ in range(n)]


def walk(x):
    """Each unit's quotient in baseline's steps (0.0 where it is skipped)."""
    quotients = []
    for count in UNITS:
        value = x // count
        if value:
            x -= value * count
        quotients.append(value)
    return quotients


def band_targets():
    return [(unit, name, edge) for unit in range(len(UNITS)) for name, edge in BOUNDARIES.items()]


def find_band_exponents(seed, tries=24):
    """For each unit and boundary, the binary exponents of inputs whose walk
    gave that unit's quotient within a factor of four of the boundary."""
    rng = random.Random("%s/band search" % seed)
    found = {key[:2]: [] for key in band_targets()}
    for exponent in range(1, 2047):
        hits = set()
        for _ in range(tries):
            x = from_bits(rng.getrandbits(1) << 63 | exponent << 52 | rng.getrandbits(52))
            for unit, value in enumerate(walk(x)):
                for name, edge in BOUNDARIES.items():
                    if edge / 4 <= abs(value) <= edge * 4:
                        hits.add((unit, name))
        for key in hits:
            found[key].append(exponent)
    return found


def quotient_bands(rng, n, exponents, tries=32):
    """Doubles of the exponents found, each the first of up to `tries` draws
    whose quotient comes within a factor of two of its boundary."""
    keys = [key for key in sorted(exponents) if exponents[key]]
    values = []
    for i in range(n):
        unit, name = keys[i % len(keys)]
        edge = BOUNDARIES[name]
        for _ in range(tries):
            x = from_bits(rng.getrandbits(1) << 63 | rng.choice(exponents[unit, name]) << 52 | rng.getrandbits(52))
            if edge / 2 <= abs(walk(x)[unit]) < edge * 2:
                break
        values.append(x)
    return values


# Each random category's share of COUNT.
RANDOM = {
    "random bits": (random_bits, 0.25),
    "spread exponents": (spread_exponents, 0.30),
    "decimal fractions": (decimal_fractions, 0.15),
    "subnormals": (subnormals, 0.05),
    "quotient bands": (quotient_bands, 0.25),
}
CATEGORIES = list(FIXED) + list(RANDOM)


# --- the comparison --------------------------------------------------------------


def outcome(function, *args):
    try:
        return ("result", function(*args))
    except Exception as exc:  # comparing whatever is raised
        return ("error", type(exc).__name__, str(exc))


def differences(values, limit=10):
    """(calls, calls that differed, the first `limit` of them) over `values`."""
    found = []
    calls = differing = 0
    for x in values:
        for label, args in (("default", (x,)), ("None", (x, None))):
            calls += 1
            expected = outcome(baseline.display_time, *args)
            actual = outcome(veltrane.display_time, *args)
            if actual != expected:
                differing += 1
                if len(found) < limit:
                    found.append((float.hex(x), repr(x), label, expected, actual))
    return calls, differing, found


def band_hits(values):
    """For each (unit, boundary): quotients in [edge/2, edge) and [edge, 2 edge)."""
    hits = {}
    for x in values:
        for unit, value in enumerate(walk(x)):
            for name, edge in BOUNDARIES.items():
                if edge / 2 <= abs(value) < edge * 2:
                    side = 0 if abs(value) < edge else 1
                    counts = hits.setdefault((unit, name), [0, 0])
                    counts[side] += 1
    return hits


def spread(values, n):
    """n of `values` spread evenly over them, first and last included."""
    if n >= len(values):
        return list(values)
    step = (len(values) - 1) / (n - 1) if n > 1 else 0
    return [values[round(i * step)] for i in range(n)]


def batch_values(category, seed, batch, n, exponents):
    if category in FIXED:
        return FIXED[category]()
    rng = random.Random("%s/%s/%d" % (seed, category, batch))
    generate = RANDOM[category][0]
    return generate(rng, n, exponents) if category == "quotient bands" else generate(rng, n)


def sample(category, n, seed=2026):
    """About n doubles of one category, the same on every run: for a fixed
    set an even spread over it, otherwise one seeded batch."""
    if category in FIXED:
        return spread(FIXED[category](), n)
    exponents = find_band_exponents(seed, tries=8) if category == "quotient bands" else None
    return batch_values(category, seed, 0, n, exponents)


def run_batch(task):
    category, seed, batch, n, exponents, show = task
    values = batch_values(category, seed, batch, n, exponents)
    calls, differing, found = differences(values, show)
    hits = band_hits(values) if category == "quotient bands" else {}
    return category, len(values), calls, differing, found, hits


def plan(count, seed, batch_size, exponents, show):
    tasks = [(category, seed, 0, 0, None, show) for category in FIXED]
    for category, (_, share) in RANDOM.items():
        total = int(round(count * share))
        for batch, start in enumerate(range(0, total, batch_size)):
            tasks.append((category, seed, batch, min(batch_size, total - start), exponents, show))
    return tasks


def available_processors():
    """The processors this process may run on: its CPU affinity (which
    taskset sets) where the platform tells it, else the machine's count."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1000000, help="random doubles in all (default 1000000)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random categories (default 1)")
    parser.add_argument(
        "--jobs",
        type=int,
        default=min(4, available_processors()),
        help="processes (default the processors this process may use, at most 4)",
    )
    parser.add_argument("--batch", type=int, default=10000, help="doubles per task (default 10000)")
    parser.add_argument("--show", type=int, default=10, help="differences to print (default 10)")
    args = parser.parse_args(argv)

    started = time.monotonic()
    exponents = find_band_exponents(args.seed)
    tasks = plan(args.count, args.seed, args.batch, exponents, args.show)
    print(
        "float check: Python %s on %s, seed %d, %d random doubles, %d processes"
        % (platform.python_version(), platform.machine(), args.seed, args.count, args.jobs),
        flush=True,
    )

    doubles = dict.fromkeys(CATEGORIES, 0)
    calls = dict.fromkeys(CATEGORIES, 0)
    hits = {}
    found = []
    differing = 0
    if args.jobs > 1:
        methods = multiprocessing.get_all_start_methods()
        context = multiprocessing.get_context("fork" if "fork" in methods else None)
        pool = context.Pool(args.jobs)
        results = pool.imap(run_batch, tasks)
    else:
        pool = None
        results = map(run_batch, tasks)
    next_report = time.monotonic() + 60
    try:
        for done, (category, n, c, d, diffs, batch_hits) in enumerate(results, 1):
            doubles[category] += n
            calls[category] += c
            differing += d
            found += [(category,) + diff for diff in diffs]
            for key, (below, above) in batch_hits.items():
                counts = hits.setdefault(key, [0, 0])
                counts[0] += below
                counts[1] += above
            if time.monotonic() > next_report:
                print("  %d of %d tasks, %.0f s" % (done, len(tasks), time.monotonic() - started), flush=True)
                next_report += 60
    finally:
        if pool is not None:
            pool.close()
            pool.join()
    wall = time.monotonic() - started

    for category in CATEGORIES:
        print("  %-18s %10d doubles %10d calls" % (category, doubles[category], calls[category]))
    print("  quotient bands, per unit and boundary b: quotients in [b/2, b) and [b, 2b)")
    unreachable = []
    for unit, name, _ in band_targets():
        if not exponents[(unit, name)]:
            unreachable.append("%s %s" % (UNIT_NAMES[unit], name))
            continue
        below, above = hits.get((unit, name), (0, 0))
        print(
            "    %-8s %-6s %9d below %9d above   (inputs of 2**%s)"
            % (UNIT_NAMES[unit], name, below, above, describe(exponents[(unit, name)]))
        )
    if unreachable:
        print("    no input of any exponent came near: %s" % ", ".join(unreachable))
    total, total_calls = sum(doubles.values()), sum(calls.values())
    print(
        "total: %d doubles, %d calls, %d differences, %.1f s wall, %.0f doubles/s"
        % (total, total_calls, differing, wall, total / wall),
        flush=True,
    )
    if differing:
        print("first differences (category, x.hex(), repr(x), granularity, plain Python, module):")
        for diff in found[: args.show]:
            print("  %r" % (diff,))
        return 1
    return 0


def describe(exponents):
    """Binary exponents as ranges: 2**a..2**b, ..."""
    if not exponents:
        return "none found"
    ranges, start = [], exponents[0]
    for previous, current in zip(exponents, exponents[1:] + [None]):
        if current != previous + 1:
            ranges.append("%d..%d" % (start - 1023, previous - 1023) if previous != start else "%d" % (start - 1023))
            start = current
    return ", ".join(ranges)


if __name__ == "__main__":
    sys.exit(main())
