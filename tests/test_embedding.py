"""An embedding application that finalizes the interpreter and starts it
again. The module's state is process-wide and outlives Py_Finalize; the
interpreter of a restarted runtime is another interpreter, even though its
id is 0 again, so the import there fails with the interpreter-change error
and nothing of the finalized runtime is touched.

Each case compiles tests/embed_host.c against this interpreter's libpython
and runs one script per Py_Initialize/Py_Finalize round in a child process
(tests/embedding.py).
"""

import sys

import pytest

import embedding

GUARD = "Interpreter change detected - this module can only be loaded into one interpreter per process."

pytestmark = pytest.mark.skipif(embedding.build_reason() is not None, reason=str(embedding.build_reason()))


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    return embedding.build(tmp_path_factory.mktemp("embed"))


# Round scripts. Each prints what it saw; the test compares the output.
LOAD = '''
import veltrane
print("loaded", veltrane.display_time(3661))
'''

RELOAD = '''
import sys
try:
    import veltrane
except ImportError as exc:
    print("refused", type(exc).__name__, exc)
    print("registered", "veltrane" in sys.modules)
else:
    print("loaded", veltrane.display_time(3661))
'''

FAIL_FIRST_LOAD = '''
import sys
sys.modules["cryptography.hazmat.backends"] = None
try:
    import veltrane
except ImportError as exc:
    print("failed")
'''

REBIND = '''
import veltrane
saved = veltrane.intervals
print(veltrane.display_time(7200))
veltrane.intervals = (("minutes", 60),)
print(veltrane.display_time(7200))
veltrane.intervals = saved
'''

# Dictionary watchers of another extension, registered before the import:
# on 3.12 and later they take the watcher ids that the module held in the
# first runtime. The callback is a C function that ignores its arguments and
# returns a positive number (no error), so no Python code is attached to it.
TAKE_WATCHERS = '''
import ctypes, sys
if sys.version_info >= (3, 12):
    api = ctypes.pythonapi
    api.PyDict_AddWatcher.argtypes = [ctypes.c_void_p]
    api.PyDict_AddWatcher.restype = ctypes.c_int
    callback = ctypes.cast(ctypes.CDLL(None).getppid, ctypes.c_void_p)
    taken = [api.PyDict_AddWatcher(callback) for _ in range(2)]
    print("watchers", all(i >= 0 for i in taken))
'''

REFUSED = ["refused ImportError " + GUARD, "registered False"]


def lines(process):
    return [line for line in process.stdout.splitlines() if not line.startswith("-- round")]


def check(process, expected):
    assert process.returncode == 0, "exit status %d\n--- stdout\n%s\n--- stderr\n%s" % (
        process.returncode,
        process.stdout,
        process.stderr,
    )
    assert lines(process) == expected, process.stdout + process.stderr


def test_import_in_a_restarted_runtime_is_refused(host):
    check(embedding.run(host, [LOAD, RELOAD, RELOAD]), ["loaded 1 hour, 1 minute"] + REFUSED + REFUSED)


def test_a_failed_first_load_then_a_restart(host):
    # Creation passed its check in the first runtime; the load failed after
    # the module object and some constants were made.
    check(embedding.run(host, [FAIL_FIRST_LOAD, RELOAD]), ["failed"] + REFUSED)


def test_rebinding_then_a_restart_with_the_watcher_ids_taken(host):
    watchers = ["watchers True"] if sys.version_info >= (3, 12) else []
    check(embedding.run(host, [REBIND, TAKE_WATCHERS + RELOAD]), ["2 hours", "120 minutes"] + watchers + REFUSED)


def test_no_import_before_the_restart(host):
    # A first runtime that never imports the module leaves nothing recorded:
    # the second one loads it as any first import.
    check(embedding.run(host, ["print('idle')", RELOAD, RELOAD]), ["idle", "loaded 1 hour, 1 minute"] + REFUSED)


# Every Py_AtExit slot taken by another extension before the first import;
# the stand-in is a C function that ignores the call.
TAKE_EXIT_SLOTS = '''
import ctypes
api = ctypes.pythonapi
api.Py_AtExit.argtypes = [ctypes.c_void_p]
api.Py_AtExit.restype = ctypes.c_int
harmless = ctypes.cast(ctypes.CDLL(None).getppid, ctypes.c_void_p)
while api.Py_AtExit(harmless) == 0:
    pass
'''


def test_a_restart_is_told_without_room_in_py_atexit(host):
    check(embedding.run(host, [TAKE_EXIT_SLOTS + LOAD, RELOAD]), ["loaded 1 hour, 1 minute"] + REFUSED)
