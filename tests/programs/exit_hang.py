"""Does the process exit while daemon threads take a module namespace's lock?

On a free-threaded build with the GIL off, daemon threads keep running
while the main thread finalizes the interpreter, until each next attaches
its thread state, where it stops for good. A thread that waited for an
object's lock for more than a millisecond may be handed that lock by the
thread that lets it go, while it is parked; woken during finalization, it
stops in its re-attach owning the lock, and finalization waits for ever
when it clears that module's namespace.

Each run is a fresh process (this program with --child) in which eight
daemon threads loop and the main thread returns after 0.2 s; a run that
has not ended after --bound seconds counts as hung. The threads' loop is
one of:

- module (the default): `display_time(93784 + i)`, a failing
  `display_time("x")` (its traceback entry's frame is made with the
  namespace locked) and `get_password_hash("pw")`, with `hashes` a
  plain-Python SHA-256 of the same shape (`cryptography`'s native code
  aborts when it is called during finalization);
- --plain OPERATION: the module is not imported; the namespace is that of
  a fresh module `stand_in` with names of the same kind, in `sys.modules`
  (--imported: the module's own, imported and never called). Its lock is
  taken by the interpreter's own dictionary methods,
  CALLS times per turn of the loop, from a loop in C (`map` drained by a
  `deque`), where OPERATION is `copy` (`ns.copy()`), `list` (`list(ns)`),
  `items` (`list(ns.items())`, the lock at every step), `setdefault`
  (`ns.setdefault("intervals")`), `pop` (`ns.pop("absent", None)`) or
  `none` (no lock taken but the rebinding's).

In every loop the odd-numbered threads also rebind `intervals`
between two tuples at each turn: a plain-Python assignment, which waits
for the namespace's lock while another thread holds it.

    python tests/programs/exit_hang.py [--plain OPERATION [--imported]]
        [--calls N] [--runs N] [--jobs N] [--bound SECONDS] [--rate]

prints how many of --runs runs (--jobs at a time) hung, and with --rate
also how many times a second the threads took the namespace's lock
(counted over one second in one process; for the module's loop, the
failing calls, each of which takes it once). The exit status is 1 when a
run hung or failed.
"""

import argparse
import os
import subprocess
import sys
import threading
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from itertools import repeat

THREADS = 8

# The module's names, for a stand-in namespace of the same size.
NAMES = (
    "Cipher",
    "_backend",
    "algorithms",
    "decrypt_auth_token",
    "default_backend",
    "display_time",
    "gen_auth_token",
    "get_password_hash",
    "hashes",
    "json",
    "modes",
)

PLAIN = {
    "copy": lambda ns, calls: deque(map(dict.copy, repeat(ns, calls)), 0),
    "list": lambda ns, calls: deque(map(list, repeat(ns, calls)), 0),
    "items": lambda ns, calls: deque(map(list, repeat(ns.items(), calls)), 0),
    "setdefault": lambda ns, calls: deque(map(ns.setdefault, repeat("intervals", calls)), 0),
    "pop": lambda ns, calls: deque(map(ns.pop, repeat("absent", calls), repeat(None, calls)), 0),
    "none": lambda ns, calls: None,
}


def plain_hashes(veltrane):
    import hashlib
    import types

    class Hash:
        def __init__(self, algorithm, backend=None):
            self.digest = hashlib.sha256()

        def update(self, data):
            self.digest.update(data)

        def finalize(self):
            return self.digest.digest()

    hashes = types.ModuleType("hashes")
    hashes.Hash = Hash
    hashes.SHA256 = lambda: None
    veltrane.hashes = hashes


def module_loop(veltrane, i):
    def turn():
        veltrane.display_time(93784 + i)
        try:
            veltrane.display_time("x")
        except TypeError:
            pass
        veltrane.get_password_hash("pw")
        return 1

    return turn


def stand_in():
    """A fresh module of the same names in sys.modules, which finalization
    clears as it clears the module's."""
    import types

    module = types.ModuleType("stand_in")
    for name in NAMES:
        setattr(module, name, None)
    module.intervals = (("weeks", 604800), ("days", 86400), ("hours", 3600), ("minutes", 60), ("seconds", 1))
    sys.modules[module.__name__] = module
    return module


def child(options):
    if options.plain is None or options.imported:
        import veltrane as module
    else:
        module = stand_in()
    ns = vars(module)
    if options.plain is None:
        plain_hashes(module)
    tables = (tuple(module.intervals), tuple(module.intervals)[1:])
    turns = [0] * THREADS
    ready = threading.Barrier(THREADS + 1)

    def call(i):
        if options.plain is None:
            turn = module_loop(module, i)
        else:
            operation, calls = PLAIN[options.plain], options.calls

            def turn():
                operation(ns, calls)
                return calls if options.plain != "none" else 0

        ready.wait()
        n = 0
        while True:
            turns[i] += turn()
            if i % 2:
                n += 1
                module.intervals = tables[n % 2]

    for i in range(THREADS):
        threading.Thread(target=call, args=(i,), daemon=True).start()
    ready.wait()
    if options.rate:
        start = list(turns)
        time.sleep(1.0)
        print(sum(turns) - sum(start))
    else:
        time.sleep(0.2)


def runner(options):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--calls", str(options.calls)]
    if options.plain is not None:
        command += ["--plain", options.plain]
    if options.imported:
        command += ["--imported"]
    env = dict(os.environ, PYTHON_GIL="0")
    if options.rate:
        try:
            out = subprocess.run(command + ["--rate"], env=env, capture_output=True, text=True, timeout=30).stdout
        except subprocess.TimeoutExpired as timeout:
            out = "%s (that run hung)" % (timeout.stdout or b"").decode()
        print("lock takings a second: %s" % out.strip())

    def run(_):
        try:
            process = subprocess.run(command, env=env, capture_output=True, text=True, timeout=options.bound)
        except subprocess.TimeoutExpired:
            return "hung"
        if process.returncode != 0:
            return "exit status %d: %s" % (process.returncode, process.stderr[-500:])
        return None

    with ThreadPoolExecutor(max_workers=options.jobs) as pool:
        outcomes = list(pool.map(run, range(options.runs)))
    hung = outcomes.count("hung")
    failed = [outcome for outcome in outcomes if outcome and outcome != "hung"]
    if options.plain is None:
        what = "module"
    else:
        what = "plain %s x%d, %s namespace" % (
            options.plain,
            options.calls,
            "the module's" if options.imported else "a stand-in's",
        )
    print("%s: %d of %d runs hung (bound %g s, %d at a time)" % (what, hung, options.runs, options.bound, options.jobs))
    for outcome in failed[:3]:
        print(outcome)
    return 1 if hung or failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--plain", choices=sorted(PLAIN), help="the interpreter's own dictionary methods")
    parser.add_argument("--calls", type=int, default=8, help="lock takings per turn (--plain)")
    parser.add_argument(
        "--imported", action="store_true", help="the module's own namespace, imported but never called (--plain)"
    )
    parser.add_argument("--runs", type=int, default=120)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--bound", type=float, default=6.0, help="seconds before a run counts as hung")
    parser.add_argument("--rate", action="store_true", help="also count the lock takings a second")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        child(options)
        return 0
    return runner(options)


if __name__ == "__main__":
    sys.exit(main())
