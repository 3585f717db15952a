"""Every failing call carries exactly one traceback entry for the function,
between the caller's frame and the frames of whatever failed inside it."""

import builtins
import subprocess
import sys
import textwrap
import traceback
import types

import pytest

from interpreter import FREE_THREADED, ON_PYPY

import veltrane
from veltrane import display_time

QUALNAME = "veltrane.display_time"
SOURCE_FILE = "src/veltrane.cpp"


class Boom(Exception):
    pass


class RaisingCount:
    def __rfloordiv__(self, seconds):
        self.fail(seconds)

    def fail(self, seconds):
        raise Boom(seconds)


def failure(call):
    try:
        call()
    except Exception as exc:  # any failure of the call
        return exc
    raise AssertionError("the call raised nothing")


def module_entry(exc):
    """The traceback object of the one module entry; checks where it sits."""
    summary = traceback.extract_tb(exc.__traceback__)
    names = [frame.name for frame in summary]
    assert names.count(QUALNAME) == 1, names
    # Entries 0 and 1 are `failure` and the lambda that made the call.
    assert names.index(QUALNAME) == 2, names
    entry = summary[2]
    assert entry.filename == SOURCE_FILE
    assert entry.lineno > 0
    tb = exc.__traceback__.tb_next.tb_next
    assert tb.tb_lineno == entry.lineno
    return tb


@pytest.mark.parametrize(
    "call",
    [
        lambda: display_time(),
        lambda: display_time(1, 2, 3),
        lambda: display_time(5, count=1),
        lambda: display_time(5, seconds=1),
        lambda: display_time("5"),
        lambda: display_time(5, 2.0),
        lambda: display_time(5, 2**64),
    ],
    ids=["few", "many", "unexpected", "multiple", "seconds-type", "granularity-type", "overflow"],
)
def test_one_entry_per_failure(call):
    tb = module_entry(failure(call))
    code = tb.tb_frame.f_code
    assert code.co_name == QUALNAME
    assert code.co_filename == SOURCE_FILE
    assert code.co_firstlineno == tb.tb_lineno
    assert (code.co_argcount, code.co_nlocals, code.co_varnames) == (0, 0, ())
    assert tb.tb_frame.f_globals is vars(veltrane)
    assert tb.tb_frame.f_locals == {}
    assert tb.tb_next is None  # nothing of the host's machinery below it


def entry_frame(exc):
    """The frame of the one traceback entry of the module in `exc`."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name.startswith("veltrane."):
            found.append(tb.tb_frame)
        tb = tb.tb_next
    assert len(found) == 1, found
    return found[0]


@pytest.mark.parametrize(
    "call",
    [
        lambda: display_time(),
        lambda: display_time("x"),
        lambda: veltrane.gen_auth_token({}, b"short", b"0" * 16),
        # Called from code whose own builtins are another dictionary: the
        # entry's frame has the module's builtins, not its caller's.
        lambda: exec("display_time()", {"__builtins__": {}, "display_time": display_time}),
    ],
    ids=["binding", "seconds-type", "collaborator", "caller-builtins"],
)
def test_the_entrys_frame_runs_in_the_namespace(call):
    frame = entry_frame(failure(call))
    assert frame.f_globals is vars(veltrane)
    assert frame.f_builtins is vars(builtins)
    assert frame.f_locals == {}


@pytest.mark.parametrize(
    "table, error",
    [
        (None, TypeError),
        ((("hours",),), ValueError),
        ((("hours", 0),), ZeroDivisionError),
        (iter([("hours", 3600), ("days", RaisingCount())]), Boom),
    ],
    ids=["not-iterable", "unpack", "zero", "generator"],
)
def test_entries_for_failures_of_the_table(namespace, table, error):
    veltrane.intervals = table
    exc = failure(lambda: display_time(7200))
    assert type(exc) is error
    module_entry(exc)


def test_name_error_entry(namespace):
    del veltrane.intervals
    exc = failure(lambda: display_time(7200))
    assert type(exc) is NameError
    module_entry(exc)


def test_entry_sits_above_the_collaborators_frames(namespace):
    veltrane.intervals = (("hours", RaisingCount()),)
    exc = failure(lambda: display_time(7200))
    assert type(exc) is Boom
    module_entry(exc)
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    assert names[2:] == [QUALNAME, "__rfloordiv__", "fail"]


def test_entries_of_one_line_share_their_code():
    first = module_entry(failure(lambda: display_time(5, 2.0)))
    second = module_entry(failure(lambda: display_time(5, "x")))
    assert second.tb_lineno == first.tb_lineno
    assert second.tb_frame.f_code is first.tb_frame.f_code


def test_binding_errors_are_reported_at_one_line():
    lines = {
        module_entry(failure(call)).tb_lineno
        for call in (
            lambda: display_time(),
            lambda: display_time(1, 2, 3),
            lambda: display_time(5, count=1),
            lambda: display_time(5, seconds=1),
        )
    }
    assert len(lines) == 1


def test_the_entry_does_not_depend_on_the_namespaces_builtins(namespace):
    # A __builtins__ entry that is a module without a dictionary (made by
    # ModuleType.__new__ alone, which has none up to 3.10): the entry is
    # there all the same.
    namespace["__builtins__"] = types.ModuleType.__new__(types.ModuleType)
    module_entry(failure(lambda: display_time()))
    module_entry(failure(lambda: display_time(RaisingCount())))


class Name(str):
    """A namespace key that is text of a subclass of str."""


@pytest.mark.parametrize("key", [Name("extra"), 7], ids=["str-subclass", "int"])
@pytest.mark.parametrize("call", [lambda: display_time(), lambda: display_time("x")], ids=["binding", "body"])
def test_the_entry_has_the_namespace_as_globals_whatever_its_keys(namespace, key, call):
    # Such a key makes every lookup in the namespace uncached; plain Python
    # code in the module would still run with the namespace as its globals.
    namespace[key] = 1
    assert module_entry(failure(call)).tb_frame.f_globals is namespace


class RaisingBuiltinsKey(str):
    """A namespace key that any lookup of "__builtins__" compares with, and
    whose comparison raises."""

    def __hash__(self):
        return hash("__builtins__")

    def __eq__(self, other):
        raise Boom("compared")

    __ne__ = __eq__


def test_the_entry_when_the_namespaces_builtins_lookup_raises(namespace):
    # The interpreter looks __builtins__ up in the globals of every frame it
    # makes; a lookup that raises must not cost the failure its entry.
    saved = namespace.pop("__builtins__")
    key = RaisingBuiltinsKey("k")
    namespace[key] = 1
    try:
        entries = [
            module_entry(failure(lambda: display_time())),
            module_entry(failure(lambda: display_time(RaisingCount()))),
        ]
    finally:
        del namespace[key]  # found by identity: nothing is compared
        namespace["__builtins__"] = saved
    for tb in entries:
        assert tb.tb_frame.f_code.co_name == QUALNAME
        frame_globals = tb.tb_frame.f_globals
        if sys.version_info >= (3, 11) and not ON_PYPY:
            # Frames are opaque there: the frame is made with a stand-in
            # (docs/differences.md).
            assert frame_globals == {"__name__": "veltrane", "__builtins__": builtins}
        elif not ON_PYPY:
            assert frame_globals is namespace


@pytest.mark.skipif(ON_PYPY, reason="CPython frames")
@pytest.mark.parametrize(
    "rebound",
    [lambda: {"len": len}, lambda: types.ModuleType("stand_in")],
    ids=["dictionary", "module"],
)
@pytest.mark.parametrize("call", [lambda: display_time(), lambda: display_time("x")], ids=["binding", "body"])
def test_the_entrys_builtins_are_those_the_namespace_names(namespace, rebound, call):
    # Plain Python code in the module runs with the builtins that the
    # namespace's __builtins__ names (a dictionary, or a module's
    # dictionary), and so does the entry's frame.
    value = rebound()
    namespace["__builtins__"] = value
    expected = value if isinstance(value, dict) else vars(value)
    plain = types.FunctionType(compile("raise TypeError", "x", "exec"), namespace)
    assert failure(plain).__traceback__.tb_next.tb_frame.f_builtins is expected
    assert entry_frame(failure(call)).f_builtins is expected


def run_bounded(code, *flags, seconds=30):
    """Runs `code` in a fresh interpreter; None when it had to be killed."""
    try:
        return subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=seconds,
        )
    except subprocess.TimeoutExpired:
        return None


# Host code that the lookups of a traceback entry's frame run, with the
# namespace locked on a free-threaded build. Under -b, comparing the bytes
# key b"__name__" (whose hash is that of "__name__") with "__name__" warns,
# and the warning's hook runs; so does a key class given a Python __eq__
# while entries are made. Plain code that makes a function with the
# namespace as its globals does the same lookups, runs the hook and goes on.
# The namespace with b"__name__" ahead of "__name__", and -b's warnings on.
BYTES_KEY = """
import types, warnings
import veltrane
ns = vars(veltrane)
name = ns.pop("__name__")
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    ns[b"__name__"] = 1
    ns["__name__"] = name  # probes past the bytes key
warnings.simplefilter("always", BytesWarning)
"""
FAILING_CALL = """
try:
    veltrane.display_time("x")
except TypeError:
    print("entry made")
"""
ENTRY_LOOKUP_RUNS_CODE = {
    "bytes-key-hook-writes": (
        ("-b",),
        BYTES_KEY
        + """
def showwarning(*args, **kwargs):
    ns["touched"] = 1
warnings.showwarning = showwarning
types.FunctionType(compile("pass", "x", "exec"), ns)
"""
        + FAILING_CALL,
    ),
    "bytes-key-hook-calls-the-module": (
        ("-b",),
        BYTES_KEY
        + """
calls = []
def showwarning(*args, **kwargs):
    if calls:
        return  # the entry of the call below warns again
    calls.append(1)
    try:
        veltrane.display_time("y")
    except TypeError:
        pass
warnings.showwarning = showwarning
"""
        + FAILING_CALL,
    ),
    "key-class-eq-toggled": (
        (),
        """
        import threading, time
        import veltrane
        ns = vars(veltrane)
        class Q(str):
            pass
        name = ns.pop("__name__")
        ns[Q("__name__")] = name
        def eq(self, other):
            ns["written_by_eq"] = 1
            return str.__eq__(self, other)
        stop = False
        def toggle():
            while not stop:
                Q.__eq__ = eq
                Q.__hash__ = str.__hash__
                del Q.__eq__
                del Q.__hash__
        def fail():
            while not stop:
                try:
                    veltrane.display_time("x")
                except TypeError:
                    pass
        threads = [threading.Thread(target=toggle)] + [threading.Thread(target=fail) for _ in range(3)]
        for thread in threads:
            thread.start()
        time.sleep(2)
        stop = True
        for thread in threads:
            thread.join()
        print("entry made")
        """,
    ),
}


@pytest.mark.skipif(ON_PYPY, reason="CPython frames")
@pytest.mark.parametrize(
    "case",
    [
        pytest.param(
            case,
            marks=pytest.mark.skipif(
                case.startswith("key-class") and not FREE_THREADED, reason="a race of free-threaded builds"
            ),
        )
        for case in ENTRY_LOOKUP_RUNS_CODE
    ],
)
def test_host_code_run_by_the_entrys_own_lookups(case):
    flags, code = ENTRY_LOOKUP_RUNS_CODE[case]
    process = run_bounded(code, *flags)
    assert process is not None, "the failing call never returned"
    assert process.stdout.strip() == "entry made", process.stderr


@pytest.mark.skipif(not FREE_THREADED or sys.version_info[:2] not in ((3, 13), (3, 14)), reason="3.13t's lock layout")
@pytest.mark.parametrize("first", ["module", "plain-write"])
def test_a_failure_in_a_child_forked_while_a_thread_waited_for_the_namespace(first):
    # What a child forked while a thread of its parent was parked for the
    # namespace's lock finds: the lock free, its "threads parked" bit set,
    # and no thread left to clear it. The interpreter's lock takes such a
    # lock; a traceback entry must too.
    code = (
        """
        import ctypes
        import veltrane
        ns = vars(veltrane)
        bits = ctypes.c_uint8.from_address(id(ns) + 10)  # ob_mutex, after ob_tid and ob_flags
        assert bits.value == 0, bits.value
        bits.value = 2  # parked
        if %r == "plain-write":
            ns["written"] = 1
        try:
            veltrane.display_time("x")
        except TypeError:
            print("entry made")
    """
        % first
    )
    process = run_bounded(code)
    assert process is not None, "the failing call never returned"
    assert process.stdout.strip() == "entry made", process.stderr
