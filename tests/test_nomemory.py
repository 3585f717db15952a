"""Failed allocations: every call of the four functions (their results and
their failures) with the n-th memory allocation failing, for every n the
call reaches, and loading (the create and execute steps) the same way.

A call must end in its result or an exception: MemoryError or the one it
raises without the failure, never SystemError and never a crash. Each batch
runs in a child process (_testcapi.set_nomemory hooks the allocators of the
whole interpreter), so a crash fails the test instead of ending the run. Once
the hooks are removed, the module must give its ordinary results again, with
the real collaborators too.

The host's C JSON encoder and the native code of `cryptography` do not
survive failed allocations (a crash on some interpreters, an abort), so the
sweep runs with stand-ins for `json`, `hashes`, `Cipher`, `algorithms` and
`modes` that give the same text and digests (the cipher a keyed XOR). A
SystemError raised for an exception lost in a frame of Python code (a
stand-in's, which 3.11 loses while it makes a traceback entry's frame
object) is the interpreter's: the batch counts those, and only one that
names the module's function fails the test.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from interpreter import import_testcapi, skip_module_on_pypy

skip_module_on_pypy("allocators")
testcapi = import_testcapi()
if not hasattr(testcapi, "set_nomemory") or not hasattr(testcapi, "remove_mem_hooks"):
    pytest.skip("this interpreter's _testcapi cannot fail allocations", allow_module_level=True)

# Setups whose collaborators write to the namespace (and to the stand-in
# json module) while the call runs, before the module reads those names.
REBINDING_TABLE = """
class Table(tuple):
    def __iter__(self):
        vars(v)["json"] = vars(v)["json"]  # a write, though of the same value
        return tuple.__iter__(self)
v.intervals = Table(v.intervals)
"""
REBINDING_CIPHER = """
class Rebinding(Cipher):
    def encryptor(self):
        vars(v)["json"] = types.ModuleType("json")
        vars(v)["json"].dumps = dumps
        return Cipher.encryptor(self)
v.Cipher = Rebinding
"""

# The cases, by batch: (id, code run once before the sweep, call). Every
# call is evaluated in the child, where `v` is the module.
CASES = {
    "display_time": [
        ("int", "", "v.display_time(694861, 3)"),
        ("float", "", "v.display_time(3661.5, None)"),
        ("int-subclass", "class Seconds(int): pass\ns = Seconds(3661)", "v.display_time(s, 2)"),
        ("list-table", "v.intervals = [list(p) for p in v.intervals]", "v.display_time(90061)"),
        ("keywords", "", "v.display_time(seconds=3661, granularity=1)"),
        ("unexpected-keyword", "", "v.display_time(5, granularity=1, count=2)"),
        ("arity", "", "v.display_time()"),
        ("no-intervals", "del v.intervals", "v.display_time(5)"),
        ("granularity-overflow", "", "v.display_time(5, 2 ** 64)"),
        ("short-item", "v.intervals = (('weeks',),)", "v.display_time(5)"),
        # The namespace written during the call: the caches' invalidation
        # runs with the allocation failing too.
        ("rebinding-table", REBINDING_TABLE, "v.display_time(3661)"),
    ],
    "get_password_hash": [
        ("ascii", "", "v.get_password_hash('hunter2')"),
        ("non-ascii", "", "v.get_password_hash('pässwörd')"),
        ("bytes", "", "v.get_password_hash(b'hunter2')"),
        ("keyword", "", "v.get_password_hash(password='x')"),
        ("no-hashes", "del v.hashes", "v.get_password_hash('x')"),
    ],
    "gen_auth_token": [
        ("record", "", "v.gen_auth_token(RECORD, KEY, IV)"),
        ("keywords", "", "v.gen_auth_token(iv=IV, key=KEY, token_data=RECORD)"),
        ("arity", "", "v.gen_auth_token(RECORD, KEY)"),
        ("bad-key", "", "v.gen_auth_token(RECORD, b'short', IV)"),
        ("unserialisable", "", "v.gen_auth_token({'s': {1}}, KEY, IV)"),
        ("no-Cipher", "del v.Cipher", "v.gen_auth_token(RECORD, KEY, IV)"),
        ("rebinding-cipher", REBINDING_CIPHER, "v.gen_auth_token(RECORD, KEY, IV)"),
    ],
    "decrypt_auth_token": [
        ("token", "", "v.decrypt_auth_token(TOKEN, KEY, IV)"),
        ("multiple-values", "", "v.decrypt_auth_token(TOKEN, KEY, IV, data=TOKEN)"),
        ("bad-key", "", "v.decrypt_auth_token(TOKEN, b'short', IV)"),
        ("partial-block", "", "v.decrypt_auth_token(TOKEN[:-1], KEY, IV)"),
        ("no-backend", "del v._backend", "v.decrypt_auth_token(TOKEN, KEY, IV)"),
    ],
}

# Run in the child: the sweep of one batch. It prints one line per case,
# "case NAME ALLOCATIONS HOST" (the allocations the call makes, as counted
# with all of them failing from the n-th on, and the interpreter's own
# SystemErrors), and "FINDING ..." lines; a crash shows in its exit status.
SWEEP = r'''
import functools, re, sys, types, warnings
warnings.simplefilter("ignore")
import _testcapi
import veltrane as v

MODULE_NAMES = re.compile("built-in|veltrane|display_time|get_password_hash|gen_auth_token|decrypt_auth_token")
host = []  # SystemErrors of the interpreter's own

KEY, IV = bytes(range(32)), bytes(range(100, 116))
RECORD = {"user": "ada", "roles": ["admin", "ops"], "n": 10 ** 20, "\u00e9": None, "ok": True}


def dumps(value, ensure_ascii=True):
    """json.dumps(value, ensure_ascii=False) for the records here, without
    the C encoder."""
    # Loops, no generators: 3.13 crashes resuming one after a failed allocation.
    if isinstance(value, dict):
        parts = []
        for key, item in value.items():
            parts.append(dumps(key) + ": " + dumps(item))
        return "{" + ", ".join(parts) + "}"
    if isinstance(value, list):
        parts = []
        for item in value:
            parts.append(dumps(item))
        return "[" + ", ".join(parts) + "]"
    if value is None or isinstance(value, bool):
        return {None: "null", True: "true", False: "false"}[value]
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    raise TypeError("Object of type %s is not JSON serializable" % type(value).__name__)


class Digest:
    """hashes.Hash(hashes.SHA256(), backend=...) over hashlib."""

    def __init__(self, algorithm, backend=None):
        self.state = hashlib.sha256()

    def update(self, data):
        self.state.update(data)

    def finalize(self):
        return self.state.digest()


class Key:
    """algorithms.AES: refuses the key sizes that AES refuses."""

    def __init__(self, key):
        if len(key) not in (16, 24, 32):
            raise ValueError("Invalid key size (%d) for AES." % (len(key) * 8))
        self.key = key


class Vector:
    """modes.CBC: one 16-byte block."""

    def __init__(self, iv):
        if len(iv) != 16:
            raise ValueError("Invalid IV size (%d) for CBC." % len(iv))
        self.iv = iv


class Context:
    """An encryption or decryption context: a keyed XOR stands in for AES
    (the sweep compares each call with its own outcome without failures)."""

    def __init__(self, key):
        self.key = key

    def update(self, data):
        if len(data) % 16:
            raise ValueError("The length of the provided data is not a multiple of the block length.")
        # No generator (see dumps).
        stream = (self.key * (len(data) // len(self.key) + 1))[:len(data)]
        return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(len(data), "big")

    def finalize(self):
        return b""


class Cipher:
    def __init__(self, algorithm, mode, backend=None):
        self.key = algorithm.key

    def encryptor(self):
        return Context(self.key)

    decryptor = encryptor


import hashlib, json
original = dict(vars(v))
assert dumps(RECORD) == json.dumps(RECORD, ensure_ascii=False)
# The host's JSON encoder and the `cryptography` package's native code do not
# survive failed allocations (a crash, an abort): stand-ins with the same
# interfaces take their places.
v.json = types.ModuleType("json")
v.json.dumps = dumps
v.hashes = types.SimpleNamespace(Hash=Digest, SHA256=lambda: "sha256")
v.algorithms = types.SimpleNamespace(AES=Key)
v.modes = types.SimpleNamespace(CBC=Vector)
v.Cipher = Cipher
assert v.get_password_hash("x") == hashlib.sha256(b"x").hexdigest()
TOKEN = v.gen_auth_token(RECORD, KEY, IV)
namespace = dict(vars(v))


def outcome(call):
    try:
        return ("result", call())
    except Exception as exc:
        return ("error", type(exc))


def attempt(call, start, stop):
    """The call with allocations start to stop (0: all from start) failing."""
    _testcapi.set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        last[:] = [exc]
        return ("error", type(exc))
    _testcapi.remove_mem_hooks()
    return ("result", result)


last = []  # the exception of the last attempt, for the report


def check(case, code, n, mode, got, expected):
    if got == expected or got == ("error", MemoryError):
        return
    if got == ("error", SystemError) and not MODULE_NAMES.search(str(last[0])):
        # An exception lost in a frame of Python code, not by the module:
        # the interpreter's own (3.11 loses them while it makes the frame
        # object of a traceback entry).
        host.append(str(last[0]))
        return
    print("FINDING %s: %s with allocation %d%s failing gave %r (%r), expected %r or MemoryError"
          % (case, code, n, " and later" if mode == "all" else "", got, last[0] if last else None,
             expected), flush=True)


for case, setup, code in CASES:
    exec(setup)
    # A partial object makes the call: its C caller checks the function's
    # result, so an exception that the module loses reports the module's
    # function by name.
    call = eval(re.sub(r"^v\.(\w+)\(", r"functools.partial(v.\1, ", code))
    expected = outcome(call)
    outcome(call)  # the module's caches filled, as in a long-running host
    # All allocations from the n-th on fail: the first n at which the call
    # still ends as it should is the number of allocations it makes.
    n = 0
    while n < LIMIT:
        got = attempt(call, n, 0)
        if got == expected:
            break
        check(case, code, n, "all", got, expected)
        n += 1
    total = n
    # Only the n-th fails, for every n the call reaches and fifty more.
    for n in range(total + 50):
        check(case, code, n, "one", attempt(call, n, n + 1), expected)
    # Afterwards, with the hooks removed, the ordinary outcome.
    again = outcome(call)
    if again != expected:
        print("FINDING %s: %s gave %r after the sweep, expected %r" % (case, code, again, expected))
    print("case %s %d %d" % (case, total, len(host)), flush=True)
    del host[:]
    vars(v).clear()
    vars(v).update(namespace)
# The real collaborators back: the ordinary results.
vars(v).update(original)
assert v.display_time(3661) == "1 hour, 1 minute"
assert v.get_password_hash("x") == hashlib.sha256(b"x").hexdigest()
assert json.loads(v.decrypt_auth_token(v.gen_auth_token(RECORD, KEY, IV), KEY, IV)) == RECORD
print("done", flush=True)
'''

# Loading (the create and execute steps) with the n-th allocation failing,
# from START on, until a load succeeds; each failed import must end in ImportError or MemoryError (or
# the import lock's RuntimeError) and leave the module loadable. Prints "loaded N" (the n that succeeded).
LOADING = r'''
import sys, warnings
warnings.simplefilter("ignore")
import json, _testcapi
import cryptography.hazmat.backends, cryptography.hazmat.primitives.hashes
import cryptography.hazmat.primitives.ciphers
cryptography.hazmat.backends.default_backend()  # its first call imports the backend

import importlib.util
# Found before the sweep: the failures fall in the module's own create and
# execute steps, not in the search of the import path.
spec = importlib.util.find_spec("veltrane")

n = START
while True:
    _testcapi.set_nomemory(n, n + 1)
    try:
        veltrane = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(veltrane)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        # The import machinery and io report a lock they cannot allocate as RuntimeError.
        lock = isinstance(exc, RuntimeError) and "can't allocate" in str(exc)
        if not isinstance(exc, (ImportError, MemoryError)) and not lock:
            print("FINDING: the import with allocation %d failing raised %r" % (n, exc), flush=True)
        sys.modules.pop("veltrane", None)
        n += 1
        continue
    _testcapi.remove_mem_hooks()
    break
assert veltrane.display_time(3661) == "1 hour, 1 minute"
names = {"json", "default_backend", "hashes", "Cipher", "algorithms", "modes", "_backend", "intervals",
         "display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token", "__builtins__"}
assert names <= set(vars(veltrane)), sorted(names - set(vars(veltrane)))
print("loaded %d" % n, flush=True)
'''


def run_child(code, cwd, timeout=300):
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )


@pytest.fixture(scope="module")
def module_path():
    import veltrane

    return os.path.dirname(os.path.abspath(veltrane.__file__))


def child_code(body, module_path, **values):
    # The module that the tests import, first on the path.
    preamble = "import sys\nsys.path.insert(0, %r)\n" % module_path
    preamble += "".join("%s = %r\n" % item for item in values.items())
    return preamble + textwrap.dedent(body)


BASELINE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")


def fatal_error(process):
    """The interpreter's "Fatal Python error: ..." line of a child, if any."""
    return next((line for line in process.stderr.splitlines() if line.startswith("Fatal Python error")), None)


def sweep(cases, module_path, plain_python=False):
    body = SWEEP
    if plain_python:
        # The same cases on the plain-Python functions of benchmarks/baseline.py.
        body = body.replace("import veltrane as v", "sys.path.insert(0, %r)\nimport baseline as v" % BASELINE)
    return run_child(child_code(body, module_path, CASES=cases, LIMIT=5000), module_path)


@pytest.mark.parametrize("batch", sorted(CASES))
def test_calls_survive_failed_allocations(batch, module_path):
    """The sweep of one batch. When its child crashes, the crashing case
    runs once more on the plain-Python functions: a debug build of the
    interpreter stops with a fatal error on an exception it loses itself
    (see above), and a fatal error that plain Python shares is the
    interpreter's, reported and passed over; the sweep goes on after that
    case."""
    cases = list(CASES[batch])
    totals, interpreter_crashes = {}, []
    while cases:
        process = sweep(cases, module_path)
        lines = process.stdout.splitlines()
        findings = [line for line in lines if line.startswith("FINDING")]
        assert not findings, "\n".join(findings)
        done = [line.split()[1:] for line in lines if line.startswith("case ")]
        totals.update((name, counts) for name, *counts in done)
        if process.returncode == 0:
            assert "done" in lines, process.stdout[-3000:]
            break
        crashed = cases[len(done)]
        plain = sweep([crashed], module_path, plain_python=True)
        # Both stopped by the interpreter, not necessarily at the same check
        # (plain Python has no C caller to check a result). A release build
        # still tells the module's lost exceptions from the interpreter's.
        assert fatal_error(plain) and fatal_error(process), (
            "the sweep of %s crashed in case %s (status %d), plain Python not so (%r)"
            "\n--- stdout\n%s\n--- stderr\n%s"
            % (
                batch,
                crashed[0],
                process.returncode,
                fatal_error(plain),
                process.stdout[-3000:],
                process.stderr[-3000:],
            )
        )
        interpreter_crashes.append(crashed[0])
        cases = cases[len(done) + 1 :]
    assert set(totals) | set(interpreter_crashes) == {case for case, _, _ in CASES[batch]}
    # The records of the batch: how many allocations each call makes, and
    # how many failures the interpreter itself turned into SystemError.
    print(
        "%s: allocations per call, the interpreter's SystemErrors: %s; crashes plain Python shares: %s"
        % (batch, totals, interpreter_crashes or "none")
    )


def test_loading_survives_failed_allocations(module_path):
    """Children load the module with one allocation failing, each from where
    the last one succeeded, until ten in a row load with the failure set at
    their first step: by then the failing allocation lies past the load."""
    start, in_a_row, children = 0, 0, 0
    while in_a_row < 10:
        assert start < 5000, "loading still fails at allocation %d" % start
        process = run_child(child_code(LOADING, module_path, START=start), module_path)
        children += 1
        assert process.returncode == 0, (
            "loading with allocation %d on failing, one at a time, ended with status %d"
            "\n--- stdout\n%s\n--- stderr\n%s"
            % (start, process.returncode, process.stdout[-3000:], process.stderr[-3000:])
        )
        findings = [line for line in process.stdout.splitlines() if line.startswith("FINDING")]
        assert not findings, "\n".join(findings)
        loaded = int(process.stdout.split()[-1])
        in_a_row = in_a_row + 1 if loaded == start else 0
        start = loaded + 1
    print("loading: allocations 0 to %d failed one at a time, in %d children" % (start - 1, children))
