"""Thread stress: calls of all four functions on eight threads, by every
calling way, while other threads keep changing what the calls find.

The others rebind `intervals` (between two tables, one of them a list that
a thread mutates in place), `json`, `Cipher`, `algorithms`, `modes`,
`hashes` and `_backend` to fresh objects (so the replaced ones are
released under the callers), `__builtins__` between the builtins module
and its dictionary (which every traceback entry's frame reads), change the classes that the method caches
hold, clear the type cache, and change a keyword dictionary that the
callers share; and the callers make calls fail on many lines. With the GIL
the interpreter switches threads inside the collaborators (Python code:
the stand-in json, unit counts and names, the cipher's own layer); on a
free-threaded build everything runs at once. Every result must be one
that some binding in force could give, every failure the one its call
makes with its one traceback entry, whose frame has the namespace as its
globals, and the run ends by itself.

VELTRANE_STRESS_SECONDS sets the length of the run (2 s by default; the
ThreadSanitizer run takes longer).
"""

import builtins
import ctypes
import functools
import json
import os
import random
import sys
import threading
import time
import traceback
import types

import cryptography.hazmat.primitives.ciphers as ciphers
import cryptography.hazmat.primitives.hashes as real_hashes
import pytest
from cryptography.hazmat.backends import default_backend

from interpreter import ON_PYPY

import veltrane

DURATION = float(os.environ.get("VELTRANE_STRESS_SECONDS", "2"))
CALLERS = 8
KEY = bytes(range(32))
IV = bytes(range(16))
RECORDS = [{"user": "ada", "roles": ["ops", "admin"]}, [1, 2.5, None, True, "é"], {}]
PASSWORD = "correct horse"
SECONDS = [0, 59, 3661, 694861, -1, 2**70 + 3661, 3661.5, float("nan")]
GRANULARITIES = [1, 2, None]


class Count(int):
    """A unit count whose floor division is Python code: a switch point."""

    def __rfloordiv__(self, seconds):
        return seconds // int(self)


class Unit(str):
    """A unit name whose singular comes from its own rstrip, found through
    the method cache (no instance dictionary) on a class that a thread
    keeps changing."""

    __slots__ = ()

    def rstrip(self, chars=None):
        return str.rstrip(self, chars)


def fresh_rstrip():
    def rstrip(self, chars=None):
        return str.rstrip(self, chars)

    return rstrip


def other_table():
    """The second table: other units, names and counts of its own kinds."""
    return [(Unit("hours"), Count(3600)), ("minutes", 60), [Unit("seconds"), Count(1)]]


def sorted_json():
    """A stand-in for json whose text differs (sorted keys, no spaces)."""
    module = types.ModuleType("json")

    def dumps(obj, ensure_ascii=True):
        return json.dumps(obj, ensure_ascii=ensure_ascii, sort_keys=True, separators=(",", ":"))

    module.dumps = dumps
    return module


class ModuleSubclass(types.ModuleType):
    pass


def copy_module(module, *names):
    """A fresh module holding the same objects, now and then of a subclass."""
    copy = (ModuleSubclass if random.random() < 0.5 else types.ModuleType)(module.__name__)
    for name in names:
        setattr(copy, name, getattr(module, name))
    return copy


def fresh_cipher_class():
    """A fresh subclass of Cipher, with an encryptor of its own."""

    def encryptor(self):
        return ciphers.Cipher.encryptor(self)

    return type("Cipher", (ciphers.Cipher,), {"encryptor": encryptor})


if ON_PYPY:
    call_with_dict = None
else:
    # PyObject_Call with the caller's own dictionary: the function sees the
    # very dictionary that other threads change.
    call_with_dict = ctypes.pythonapi.PyObject_Call
    call_with_dict.restype = ctypes.py_object
    call_with_dict.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def calling_ways(function, args, names):
    """Ways of calling `function` with `args`, whose parameters are `names`."""
    keywords = dict(zip(names, args))
    ways = [
        lambda: function(*args),
        lambda: function(**keywords),
        lambda: function(args[0], **dict(list(keywords.items())[1:])),
        functools.partial(function, *args),
        lambda: list(map(function, *([a] for a in args)))[0],
    ]
    if call_with_dict:
        ways.append(lambda: call_with_dict(function, (), keywords))
    return ways


# Failing calls: each raises its own exception from a line of its own.
FAILURES = [
    (lambda: veltrane.display_time("x"), TypeError),
    (lambda: veltrane.display_time(1, "x"), TypeError),
    (lambda: veltrane.display_time(), TypeError),
    (lambda: veltrane.display_time(1, granularity=2, extra=3), TypeError),
    (lambda: veltrane.get_password_hash(None), TypeError),
    (lambda: veltrane.get_password_hash("\ud800"), UnicodeEncodeError),
    (lambda: veltrane.gen_auth_token({}, b"short", IV), ValueError),
    (lambda: veltrane.gen_auth_token({}, KEY, b"short"), ValueError),
    (lambda: veltrane.gen_auth_token(object(), KEY, IV), TypeError),
    (lambda: veltrane.decrypt_auth_token(b"x" * 15, KEY, IV), ValueError),
]


def phrase_sets(namespace, tables):
    """Every phrase each (seconds, granularity) may give under `tables`."""
    valid = {}
    for seconds in SECONDS:
        for granularity in GRANULARITIES:
            phrases = set()
            for table in tables:
                namespace["intervals"] = table
                phrases.add(veltrane.display_time(seconds, granularity))
            valid[repr(seconds), granularity] = phrases
    return valid


def test_calls_while_everything_changes(namespace):
    loaded = namespace["intervals"]
    real = {name: namespace[name] for name in ("json", "Cipher", "algorithms", "modes", "hashes", "_backend")}
    shared_list = list(loaded)  # equal to the loaded table, mutated in place
    second = other_table()

    # Every valid result, computed before any thread starts. The shared list
    # holds the loaded table's units, and for a moment one more at the end,
    # which adds a part only where something is left after the seconds (NaN).
    phrases = phrase_sets(namespace, [loaded, second, list(loaded) + [("seconds", 1)]])
    namespace["intervals"] = loaded
    tokens = {}
    plaintexts = {}
    for i, record in enumerate(RECORDS):
        valid = {veltrane.gen_auth_token(record, KEY, IV)}
        namespace["json"] = sorted_json()
        valid.add(veltrane.gen_auth_token(record, KEY, IV))
        namespace["json"] = real["json"]
        tokens[i] = valid
        plaintexts.update((token, veltrane.decrypt_auth_token(token, KEY, IV)) for token in valid)
    digest = veltrane.get_password_hash(PASSWORD)
    # One keyword dictionary for every caller, whose granularity a thread
    # keeps changing between 1 and 2.
    shared_keywords = {"seconds": 3661, "granularity": 2}

    problems = []
    counts = []
    stop = threading.Event()
    deadline = time.monotonic() + DURATION

    def check(what, value, valid):
        if value not in valid:
            problems.append((what, value))

    def display_calls(rng):
        seconds = rng.choice(SECONDS)
        granularity = rng.choice(GRANULARITIES)
        way = rng.choice(calling_ways(veltrane.display_time, (seconds, granularity), ("seconds", "granularity")))
        check(("display_time", seconds, granularity), way(), phrases[repr(seconds), granularity])
        if call_with_dict:
            valid = phrases["3661", 1] | phrases["3661", 2]
            check("display_time(shared)", call_with_dict(veltrane.display_time, (), shared_keywords), valid)

    def token_calls(rng):
        i = rng.randrange(len(RECORDS))
        args = (RECORDS[i], KEY, IV)
        way = rng.choice(calling_ways(veltrane.gen_auth_token, args, ("token_data", "key", "iv")))
        check(("gen_auth_token", i), way(), tokens[i])
        token = rng.choice(sorted(plaintexts))
        way = rng.choice(calling_ways(veltrane.decrypt_auth_token, (token, KEY, IV), ("data", "key", "iv")))
        check("decrypt_auth_token", way(), {plaintexts[token]})

    def hash_calls(rng):
        way = rng.choice(
            [lambda: veltrane.get_password_hash(PASSWORD), functools.partial(veltrane.get_password_hash, PASSWORD)]
        )
        check("get_password_hash", way(), {digest})

    def failing_calls(rng):
        call, expected = rng.choice(FAILURES)
        try:
            call()
        except expected as exc:
            tb = exc.__traceback__
            while tb is not None and not tb.tb_frame.f_code.co_name.startswith("veltrane."):
                tb = tb.tb_next
            if tb is None:
                names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
                problems.append(("no traceback entry", repr(exc), names))
            elif tb.tb_frame.f_globals is not namespace:
                problems.append(("an entry without the namespace as its globals", repr(exc)))
        else:
            problems.append(("did not fail", expected))

    calls = [display_calls, token_calls, hash_calls, failing_calls]

    def caller(seed):
        rng = random.Random(seed)
        made = 0
        try:
            while time.monotonic() < deadline and not stop.is_set():
                rng.choice(calls)(rng)
                made += 1
        except BaseException as exc:  # any failure is a finding
            problems.append(("raised", repr(exc), traceback.format_exc()))
        counts.append(made)

    def changing(step):
        def run(seed):
            rng = random.Random(seed)
            try:
                while not stop.is_set():
                    step(rng)
                    time.sleep(0)  # let the callers run
            except BaseException as exc:
                problems.append(("%s raised" % step.__name__, repr(exc), traceback.format_exc()))

        return run

    def rebind_intervals(rng):
        namespace["intervals"] = rng.choice([loaded, shared_list, second, other_table()])

    def mutate_shared_list(rng):
        # In place, always equal to the loaded table: fresh items, items
        # that are lists themselves, an item more and one less at the end
        # (where nothing is left to take).
        i = rng.randrange(len(loaded))
        name, count = loaded[i]
        shared_list[i] = rng.choice([(name, count), [name, count], ("".join(name), Count(count))])
        shared_list.append(("seconds", 1))
        del shared_list[-1]

    def rebind_collaborators(rng):
        name = rng.choice(list(real))
        if rng.random() < 0.3:
            value = real[name]
        elif name == "json":
            value = sorted_json()
        elif name == "Cipher":
            value = fresh_cipher_class()
        elif name == "algorithms":
            value = copy_module(ciphers.algorithms, "AES")
        elif name == "modes":
            value = copy_module(ciphers.modes, "CBC")
        elif name == "hashes":
            value = copy_module(real_hashes, "Hash", "SHA256")
        else:
            value = rng.choice([default_backend(), object()])
        namespace[name] = value

    def rebind_builtins(rng):
        namespace["__builtins__"] = rng.choice([builtins, vars(builtins)])

    def change_classes(rng):
        Unit.rstrip = fresh_rstrip()
        Count.__rfloordiv__ = Count.__rfloordiv__
        shared_keywords["granularity"] = rng.choice([1, 2])
        if rng.random() < 0.2 and hasattr(sys, "_clear_type_cache"):
            sys._clear_type_cache()

    changers = [rebind_intervals, mutate_shared_list, rebind_collaborators, rebind_builtins, change_classes]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    threads = [threading.Thread(target=caller, args=(seed,)) for seed in range(CALLERS)]
    others = [threading.Thread(target=changing(step), args=(seed,)) for seed, step in enumerate(changers)]
    try:
        for thread in others + threads:
            thread.start()
        for thread in threads:
            thread.join(DURATION + 120)
    finally:
        stop.set()
        for thread in others:
            thread.join(60)
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads + others)
    assert problems == []
    assert len(counts) == CALLERS and min(counts) > 0, counts

    # The module is unharmed: with the load-time bindings back, every
    # function gives its first answer again.
    namespace.update(intervals=loaded, **real)
    assert veltrane.display_time(3661) == "1 hour, 1 minute"
    assert veltrane.gen_auth_token(RECORDS[0], KEY, IV) in tokens[0]
    assert veltrane.get_password_hash(PASSWORD) == digest


@pytest.mark.skipif(ON_PYPY, reason="PyPy has no reference counts to compare")
def test_functions_counted_as_the_interpreters_own():
    # A free-threaded interpreter defers the reference counts of the module
    # functions it makes (and makes them immortal once a thread has
    # started), so that calls on many threads do not all write one shared
    # counter. The module's functions are counted the same way as a library
    # module's, on every build: immortal exactly when math.sqrt is.
    import math

    thread = threading.Thread(target=lambda: None)
    thread.start()
    thread.join()
    immortal = sys.getrefcount(math.sqrt) > 2**30
    for name in ("display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token"):
        assert (sys.getrefcount(getattr(veltrane, name)) > 2**30) == immortal, name
