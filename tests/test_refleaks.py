"""Reference and memory leaks.

Every function's success path and each kind of failure path runs thousands
of times; afterwards the reference counts of the argument objects and of
every module attribute are what they were, the interpreter holds no more
memory blocks than before, and the resident memory of the process has not
grown. On a debug build of the interpreter, the total reference count
(sys.gettotalrefcount) must also stay flat over rounds of calls. The module caches what it looks up (one reference per place in the
code) and keeps one code object per failing line, so each case is warmed up
in its own bindings before anything is counted.

VELTRANE_CHECK_SCALE scales the number of calls (the valgrind run uses a
small fraction).
"""

import gc
import json
import os
import sys
import threading
import types
import weakref

import pytest
from cryptography.hazmat.primitives import hashes

from interpreter import ON_PYPY, cpython_only

import veltrane

SCALE = float(os.environ.get("VELTRANE_CHECK_SCALE", "1"))
WARMUP = 100
CALLS = max(200, int(3000 * SCALE))

KEY = bytes(range(32))
IV = bytes(range(100, 116))
RECORD = {"user": "ada", "roles": ["admin", "ops"], "n": 10**20, "é": None}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Seconds(int):
    """Not an exact int, so the phrase takes the generic path."""


class Text(str):
    """What a rebound json.dumps returns: not an exact str, so the module
    calls its encode method."""


def _module_like(name, **attributes):
    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module


def settle():
    """Collects garbage, and has `cryptography` apply the reference count
    changes that its native code put off: a reference that it drops without
    the interpreter lock is released at its next call, whenever that is
    (in the middle of a count of `_backend`, once seen on 3.7)."""
    gc.collect()
    hashes.Hash(hashes.SHA256()).finalize()  # a call into that native code
    gc.collect()


# The objects of each case are made once, here, so that every call of a case
# passes the very same objects and their counts can be compared.
BIG = 3661 * 1000003
HUGE = 2**70 + 5
FLOAT = 3661.5
SECONDS_SUB = Seconds(3661 * 7)
GRANULARITY = Index(3)
TOO_LARGE = 2**64
TOKEN = veltrane.gen_auth_token(RECORD, KEY, IV)
SHORT_KEY = b"0123456789"
SHORT_DATA = TOKEN[:-1]
UNSERIALISABLE = {"roles": {"admin"}}
SURROGATE = {"name": "\ud800"}
PASSWORD = "pässwörd" * 3
BYTES_PASSWORD = PASSWORD.encode()
LONE_SURROGATE = "a\udfff"

LIST_TABLE = [list(pair) for pair in veltrane.intervals]
SHORT_ITEM = (("weeks",),)
LONG_ITEM = [("weeks", 604800, 1)]
TEXT_ITEMS = ("ab",)  # unpacked through its iterator: name "a", count "b"
SHORT_TEXT_ITEM = ("a",)
LONG_TEXT_ITEM = ("abc",)
ZERO_COUNT = (("weeks", 0),)
JSON_TEXT = _module_like("json_text", dumps=lambda obj, ensure_ascii: Text(json.dumps(obj)))


def rebind(**bindings):
    """Setup: bind (or, for a value of None, delete) module attributes."""

    def setup(namespace):
        for name, value in bindings.items():
            if value is None:
                del namespace[name]
            else:
                namespace[name] = value
        return [value for value in bindings.values() if value is not None]

    return setup


def no_setup(namespace):
    return []


dt = veltrane.display_time
ph = veltrane.get_password_hash
gen = veltrane.gen_auth_token
dec = veltrane.decrypt_auth_token

# (id, setup, call, arguments watched, expected exception or None)
CASES = [
    # display_time: the fast paths, the generic path, every failure kind.
    ("dt-int", no_setup, lambda: dt(BIG, 3), [BIG], None),
    ("dt-int-keywords", no_setup, lambda: dt(seconds=BIG, granularity=GRANULARITY), [BIG, GRANULARITY], None),
    ("dt-huge-int", no_setup, lambda: dt(HUGE, None), [HUGE], None),
    ("dt-float", no_setup, lambda: dt(FLOAT, None), [FLOAT], None),
    ("dt-int-subclass", no_setup, lambda: dt(SECONDS_SUB, GRANULARITY), [SECONDS_SUB, GRANULARITY], None),
    ("dt-list-table", rebind(intervals=LIST_TABLE), lambda: dt(BIG, None), [BIG] + LIST_TABLE, None),
    ("dt-text-items", rebind(intervals=TEXT_ITEMS), lambda: dt(BIG), [BIG], TypeError),
    ("dt-unexpected-keyword", no_setup, lambda: dt(BIG, granularity=1, count=2), [BIG], TypeError),
    ("dt-multiple-values", no_setup, lambda: dt(BIG, seconds=BIG), [BIG], TypeError),
    ("dt-arity", no_setup, lambda: dt(granularity=GRANULARITY), [GRANULARITY], TypeError),
    ("dt-too-many", no_setup, lambda: dt(BIG, 1, GRANULARITY), [BIG, GRANULARITY], TypeError),
    ("dt-no-intervals", rebind(intervals=None), lambda: dt(BIG), [BIG], NameError),
    ("dt-short-item", rebind(intervals=SHORT_ITEM), lambda: dt(BIG), [BIG, SHORT_ITEM[0]], ValueError),
    ("dt-long-item", rebind(intervals=LONG_ITEM), lambda: dt(BIG), [BIG, LONG_ITEM[0]], ValueError),
    ("dt-short-iterated-item", rebind(intervals=SHORT_TEXT_ITEM), lambda: dt(BIG), [BIG], ValueError),
    ("dt-long-iterated-item", rebind(intervals=LONG_TEXT_ITEM), lambda: dt(BIG), [BIG], ValueError),
    ("dt-zero-count", rebind(intervals=ZERO_COUNT), lambda: dt(BIG), [BIG], ZeroDivisionError),
    ("dt-overflow-int", no_setup, lambda: dt(BIG, TOO_LARGE), [BIG, TOO_LARGE], OverflowError),
    ("dt-overflow-float", no_setup, lambda: dt(FLOAT, TOO_LARGE), [FLOAT, TOO_LARGE], OverflowError),
    ("dt-overflow-generic", no_setup, lambda: dt(SECONDS_SUB, TOO_LARGE), [SECONDS_SUB, TOO_LARGE], OverflowError),
    ("dt-granularity-float", no_setup, lambda: dt(BIG, FLOAT), [BIG, FLOAT], TypeError),
    # get_password_hash
    ("ph", no_setup, lambda: ph(PASSWORD), [PASSWORD], None),
    ("ph-bytes", no_setup, lambda: ph(BYTES_PASSWORD), [BYTES_PASSWORD], TypeError),
    ("ph-surrogate", no_setup, lambda: ph(LONE_SURROGATE), [LONE_SURROGATE], UnicodeEncodeError),
    ("ph-keyword", no_setup, lambda: ph(password=PASSWORD), [PASSWORD], TypeError),
    ("ph-no-hashes", rebind(hashes=None), lambda: ph(PASSWORD), [PASSWORD], NameError),
    ("ph-no-backend", rebind(_backend=None), lambda: ph(PASSWORD), [PASSWORD], NameError),
    # gen_auth_token
    ("gen", no_setup, lambda: gen(RECORD, KEY, IV), [RECORD, KEY, IV], None),
    ("gen-keywords", no_setup, lambda: gen(iv=IV, key=KEY, token_data=RECORD), [RECORD, KEY, IV], None),
    ("gen-json-text", rebind(json=JSON_TEXT), lambda: gen(RECORD, KEY, IV), [RECORD, KEY, IV], None),
    ("gen-arity", no_setup, lambda: gen(RECORD, KEY), [RECORD, KEY], TypeError),
    ("gen-unexpected-keyword", no_setup, lambda: gen(RECORD, KEY, iv=IV, data=KEY), [RECORD, KEY, IV], TypeError),
    ("gen-no-Cipher", rebind(Cipher=None), lambda: gen(RECORD, KEY, IV), [RECORD, KEY, IV], NameError),
    ("gen-no-json", rebind(json=None), lambda: gen(RECORD, KEY, IV), [RECORD, KEY, IV], NameError),
    ("gen-no-backend", rebind(_backend=None), lambda: gen(RECORD, KEY, IV), [RECORD, KEY, IV], NameError),
    ("gen-bad-key", no_setup, lambda: gen(RECORD, SHORT_KEY, IV), [RECORD, SHORT_KEY, IV], ValueError),
    ("gen-bad-iv", no_setup, lambda: gen(RECORD, KEY, SHORT_KEY), [RECORD, KEY, SHORT_KEY], ValueError),
    ("gen-unserialisable", no_setup, lambda: gen(UNSERIALISABLE, KEY, IV), [UNSERIALISABLE, KEY, IV], TypeError),
    ("gen-surrogate", no_setup, lambda: gen(SURROGATE, KEY, IV), [SURROGATE, KEY, IV], UnicodeEncodeError),
    # decrypt_auth_token
    ("dec", no_setup, lambda: dec(TOKEN, KEY, IV), [TOKEN, KEY, IV], None),
    ("dec-multiple-values", no_setup, lambda: dec(TOKEN, KEY, IV, data=TOKEN), [TOKEN, KEY, IV], TypeError),
    ("dec-no-modes", rebind(modes=None), lambda: dec(TOKEN, KEY, IV), [TOKEN, KEY, IV], NameError),
    ("dec-bad-key", no_setup, lambda: dec(TOKEN, SHORT_KEY, IV), [TOKEN, SHORT_KEY, IV], ValueError),
    ("dec-partial-block", no_setup, lambda: dec(SHORT_DATA, KEY, IV), [SHORT_DATA, KEY, IV], ValueError),
]


def run(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:  # the failure paths are what is run
            pass


def outcome(call):
    try:
        call()
    except Exception as exc:
        return type(exc)
    return None


def refcounts(objects):
    return [sys.getrefcount(obj) for obj in objects]


@cpython_only("refcount")
@pytest.mark.parametrize(
    "setup, call, arguments, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_no_reference_or_block_leaks(namespace, setup, call, arguments, expected):
    watched = setup(namespace) + arguments
    assert outcome(call) is expected
    run(call, WARMUP)

    # The module's attributes, less the texts and None of its metadata,
    # which the interpreter shares with everything else.
    watched += [value for value in namespace.values() if not isinstance(value, (str, type(None)))]
    settle()
    counts = refcounts(watched)
    blocks = sys.getallocatedblocks()
    run(call, CALLS)
    settle()
    blocks = sys.getallocatedblocks() - blocks
    changed = [
        (obj, before, after) for obj, before, after in zip(watched, counts, refcounts(watched)) if before != after
    ]
    assert changed == []
    # A leaked object per call would show as CALLS blocks or more; the
    # interpreter's own free lists and caches account for a few. Blocks are
    # not counted when the interpreter allocates with plain malloc.
    assert blocks < CALLS // 10


def total_refcount_deltas(call, rounds, calls):
    """The growth of the interpreter's total reference count over each of
    `rounds` rounds of `calls` calls. A first round, not counted, settles
    the measurement itself; its variables are rebound in every round, so
    that their own references cancel out."""
    deltas = [0] * rounds
    for index in range(-1, rounds):
        settle()
        before = sys.gettotalrefcount()
        run(call, calls)
        settle()
        after = sys.gettotalrefcount()
        if index >= 0:
            deltas[index] = after - before
    return deltas


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build (sys.gettotalrefcount)")
@pytest.mark.parametrize(
    "setup, call, expected", [(case[1], case[2], case[4]) for case in CASES], ids=[case[0] for case in CASES]
)
def test_total_reference_count_stays_flat(namespace, setup, call, expected):
    """What CPython's own leak hunt (regrtest -R) checks: after warm-up
    rounds, the total reference count of the interpreter grows in every one
    of several rounds only when something leaks. This sees references that
    no watched object shows: to objects the module makes and loses itself."""
    setup(namespace)
    assert outcome(call) is expected
    for _ in range(3):  # warm-up rounds: caches, code objects, interned texts
        run(call, WARMUP)
    deltas = total_refcount_deltas(call, rounds=4, calls=max(50, int(500 * SCALE)))
    assert not all(delta >= 1 for delta in deltas), "total reference count grew by %s" % deltas


def statm_resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def instrumented():
    """Whether a memory checker's runtime is mapped into this process: it
    keeps freed memory in quarantine, so the resident size keeps growing."""
    try:
        with open("/proc/self/maps") as maps:
            text = maps.read()
    except OSError:
        return False
    return "libasan" in text or "vgpreload" in text


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.skipif(instrumented(), reason="a memory checker's quarantine grows the resident size")
@cpython_only("resident")
def test_resident_memory_stays_flat(namespace):
    saved = dict(namespace)
    rounds = max(50, int(2000 * SCALE))

    def workload(times):
        for _, setup, call, _, _ in CASES:
            setup(namespace)
            run(call, times)
            namespace.clear()
            namespace.update(saved)

    workload(rounds // 4)
    settle()
    before = statm_resident_bytes()
    workload(rounds)
    settle()
    grown = statm_resident_bytes() - before
    # Some 90,000 calls: a native allocation of even a few bytes left behind
    # per call would add more than this.
    assert grown < 256 << 10, "resident memory grew by %d bytes" % grown


class DeepCount:
    """A count whose floor division raises 40 Python frames further down."""

    def __rfloordiv__(self, seconds):
        return self.down(seconds, 40)

    def down(self, seconds, depth):
        if depth:
            return self.down(seconds, depth - 1)
        raise ValueError(seconds)


@pytest.mark.skipif(not ON_PYPY, reason="CPython: test_resident_memory_stays_flat runs such calls, to a tighter bound")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.parametrize(
    "setup, call, warmup, calls",
    [
        (no_setup, lambda: gen(UNSERIALISABLE, KEY, IV), 4000, 6000),
        (rebind(intervals=(("hours", DeepCount()),)), lambda: dt(7200), 2000, 2000),
    ],
    ids=["json-raises", "table-raises-deep"],
)
def test_pypy_keeps_nothing_of_failures_in_python_code(namespace, setup, call, warmup, calls):
    # Exceptions raised in Python code (json.dumps's own, a table's count),
    # whose tracebacks hold Python frames. PyPy keeps, for good, what it
    # makes for C code of such a traceback and its frames: some 5 kB per
    # failure of json.dumps, 25 kB for the table's 42 frames. Its garbage
    # collector and JIT move the resident size by a megabyte on their own.
    setup(namespace)
    run(call, warmup)
    settle()
    before = statm_resident_bytes()
    run(call, calls)
    settle()
    grown = statm_resident_bytes() - before
    assert grown < 8 << 20, "resident memory grew by %d bytes over %d failing calls" % (grown, calls)


class Table(list):
    """A unit table that a weak reference can follow."""


class CallingTable(Table):
    """A unit table whose release calls the module."""

    def __init__(self, rows, results):
        super().__init__(rows)
        self.results = results

    def __del__(self):
        self.results.append(veltrane.display_time(93784))


@cpython_only("finalizers")
def test_a_call_made_while_a_threads_entries_are_released(namespace):
    # Each thread leaves a table whose release calls the module held by its
    # own cache entry only, and another table bound. On a free-threaded
    # build the entry is released when the thread's state is cleared at its
    # end: the call made then must get the phrase of the table bound, and
    # hold nothing once it is over, so that the next thread's binding
    # releases that table.
    loaded = namespace["intervals"]
    expected = veltrane.display_time(93784)
    results = []
    last_tables = []

    def run():
        namespace["intervals"] = CallingTable(loaded, results)
        veltrane.display_time(93784)
        table = Table(loaded)
        last_tables.append(weakref.ref(table))
        namespace["intervals"] = table

    for _ in range(20):
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    namespace["intervals"] = loaded
    veltrane.display_time(93784)  # this thread's entries let go of the last table
    gc.collect()
    assert results == [expected] * 20
    assert [table() for table in last_tables] == [None] * 20
