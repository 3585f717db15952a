"""Thread stress: calls of all four functions on several threads while another
thread keeps rebinding and restoring `intervals`, `json` and `_backend`.

The interpreter switches threads inside the collaborators the functions call
(the cipher's Python layer, a rebound json's dumps, a unit count whose floor
division is Python code), so rebindings land in the middle of calls and the
name caches are refilled and released under the callers. Every result must
be one that some binding in force could give, no call may fail, and the run
ends by itself.
"""

import json
import random
import sys
import threading
import time
import types

from cryptography.hazmat.backends import default_backend

import veltrane

DURATION = 2.0  # seconds of calls
KEY = bytes(range(32))
IV = bytes(range(16))
RECORDS = [{"user": "ada", "roles": ["ops", "admin"]}, [1, 2.5, None, True, "é"], {}]
PASSWORD = "correct horse"
SECONDS = [0, 59, 3661, 694861, -1, 2**70 + 3661, 3661.5, float("nan")]


class SlowCount(int):
    """A unit count whose floor division is Python code: a switch point."""

    def __rfloordiv__(self, seconds):
        return seconds // int(self)


def loaded_table():
    return veltrane.intervals


def tables():
    """Fresh objects for each rebinding, so the replaced ones are released."""
    loaded = loaded_table()
    return [
        lambda: tuple(tuple(pair) for pair in loaded),  # equal: the generic path
        lambda: [(name, SlowCount(count)) for name, count in loaded],  # equal, slow
        lambda: (("".join(["hours"]), 3600), ("seconds", SlowCount(1))),  # different
    ]


def sorted_json():
    """A stand-in for json whose text differs (sorted keys, no spaces)."""
    module = types.ModuleType("json")

    def dumps(obj, ensure_ascii=True):
        return json.dumps(obj, ensure_ascii=ensure_ascii, sort_keys=True, separators=(",", ":"))

    module.dumps = dumps
    return module


def padded(text):
    data = text.encode("utf-8")
    return data + b" " * (64 - len(data) % 64)


def test_calls_while_bindings_change(namespace):
    loaded = namespace["intervals"]
    real_json = namespace["json"]
    real_backend = namespace["_backend"]
    make_tables = tables()

    # Every valid result, computed before any thread starts.
    phrases = {}
    for seconds in SECONDS:
        valid = {veltrane.display_time(seconds)}
        for make in make_tables:
            namespace["intervals"] = make()
            valid.add(veltrane.display_time(seconds))
        namespace["intervals"] = loaded
        phrases[repr(seconds)] = valid
    tokens = {}
    plaintexts = {}
    for i, record in enumerate(RECORDS):
        valid = {veltrane.gen_auth_token(record, KEY, IV)}
        namespace["json"] = sorted_json()
        valid.add(veltrane.gen_auth_token(record, KEY, IV))
        namespace["json"] = real_json
        tokens[i] = valid
        plaintexts.update((token, veltrane.decrypt_auth_token(token, KEY, IV)) for token in valid)
    for i, record in enumerate(RECORDS):
        assert {plaintexts[token] for token in tokens[i]} == {
            padded(json.dumps(record, ensure_ascii=False)),
            padded(json.dumps(record, ensure_ascii=False, sort_keys=True, separators=(",", ":"))),
        }
    digest = veltrane.get_password_hash(PASSWORD)

    problems = []
    counts = []
    stop = threading.Event()
    deadline = time.monotonic() + DURATION

    def check(what, value, valid):
        if value not in valid:
            problems.append((what, value))

    def caller(seed):
        rng = random.Random(seed)
        calls = 0
        try:
            while time.monotonic() < deadline and not stop.is_set():
                choice = rng.randrange(4)
                if choice == 0:
                    seconds = rng.choice(SECONDS)
                    check(("display_time", seconds), veltrane.display_time(seconds), phrases[repr(seconds)])
                elif choice == 1:
                    i = rng.randrange(len(RECORDS))
                    check(("gen_auth_token", i), veltrane.gen_auth_token(RECORDS[i], KEY, IV), tokens[i])
                elif choice == 2:
                    token = rng.choice(sorted(plaintexts))
                    check("decrypt_auth_token", veltrane.decrypt_auth_token(token, KEY, IV), {plaintexts[token]})
                else:
                    check("get_password_hash", veltrane.get_password_hash(PASSWORD), {digest})
                calls += 1
        except BaseException as exc:  # any failure is a finding
            problems.append(("raised", repr(exc)))
        counts.append(calls)

    def rebinder():
        rng = random.Random(0)
        try:
            while not stop.is_set():
                what = rng.randrange(3)
                restore = rng.random() < 0.3
                if what == 0:
                    namespace["intervals"] = loaded if restore else rng.choice(make_tables)()
                elif what == 1:
                    namespace["json"] = real_json if restore else sorted_json()
                else:
                    namespace["_backend"] = real_backend if restore else rng.choice([default_backend(), object()])
                time.sleep(0)  # let the callers run
        except BaseException as exc:
            problems.append(("rebinder raised", repr(exc)))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    threads = [threading.Thread(target=caller, args=(seed,)) for seed in range(4)]
    rebinding = threading.Thread(target=rebinder)
    try:
        rebinding.start()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DURATION + 60)
    finally:
        stop.set()
        rebinding.join(60)
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads + [rebinding])
    assert problems == []
    assert len(counts) == 4 and min(counts) > 0, counts

    # The module is unharmed: with the load-time bindings back, every
    # function gives its first answer again.
    namespace.update(intervals=loaded, json=real_json, _backend=real_backend)
    assert veltrane.display_time(3661) == "1 hour, 1 minute"
    assert veltrane.gen_auth_token(RECORDS[0], KEY, IV) in tokens[0]
    assert veltrane.get_password_hash(PASSWORD) == digest
