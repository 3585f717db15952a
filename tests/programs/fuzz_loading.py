"""Fuzz target for loading: hostile objects where the execute step takes
what it binds, in fresh interpreters.

Each child process tries a series of imports of the module. Before each,
it replaces what the execute step imports and calls with hostile stand-ins:
`default_backend` becomes a callable that unbinds itself from the module's
namespace (and from its own module) while it runs, so that nothing else
holds it (a cached function, whose wrapper reads its own fields after the
call; a bound method of an object that only the callable holds; a partial;
an object with __call__ and __del__), and that may rebind or unbind other
names, call back into the half-built module or import it again; the
imported modules and names may be objects whose __getattr__ or __del__ do
the same. An import must end in the module or an ordinary exception; a
failed import leaves the module loadable, so the child goes on with the
next attempt, and ends with a clean import that must work. SystemError, any
other outcome and a crash (the child's exit status) are findings.

One child in four is an embedding application instead (tests/embed_host.c,
built against this interpreter's libpython; left out where none can be
built): it runs such a series in a first runtime, then finalizes the
interpreter and starts it again, twice, and tries hostile imports in each
restarted runtime. There every import must fail with the interpreter-change
ImportError, whatever the stand-ins do, and the module must stay out of the
registry; the finalizations must not crash.

    python tests/programs/fuzz_loading.py [--seconds N] [--seed N] [--jobs N]
    python tests/programs/fuzz_loading.py --child SEED         # replay one child (prints each attempt)
    python tests/programs/fuzz_loading.py --embed-child SEED   # replay one embedding child
"""

import argparse
import functools
import importlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ATTEMPTS = 20  # per child; the last one is clean
RESTARTS = 2  # restarted runtimes per embedding child
GUARD = "Interpreter change detected - this module can only be loaded into one interpreter per process."
HERE = os.path.dirname(os.path.abspath(__file__))
# The suite's helpers (embedding.py).
TESTS = os.path.dirname(HERE)
NAMES = ["json", "default_backend", "hashes", "Cipher", "algorithms", "modes", "_backend", "intervals"]


def namespace():
    """The half-built module's namespace, once the execute step has entered
    it in the registry."""
    module = sys.modules.get("veltrane")
    return vars(module) if module is not None else {}


def make_action(rng, real):
    """What a hostile object does when it runs."""
    what = rng.randint(0, 6)
    name = rng.choice(NAMES)
    if what == 0:
        return lambda: None
    if what == 1:
        error = rng.choice([ValueError, TypeError, RuntimeError, ImportError])

        def fail():
            raise error("hostile")

        return fail
    if what == 2:
        return lambda: namespace().pop(name, None)
    if what == 3:
        value = rng.choice([None, 0, "text", (("weeks", 1),), object()])
        return lambda: namespace().__setitem__(name, value)
    if what == 4:
        # Once at a time: the call may reach this stand-in again, and a
        # recursion that the quiet wrappers swallow would go on until the
        # interpreter gives up (3.7 and 3.8 abort then).
        active = []

        def call_back():
            if active:
                return
            active.append(True)
            try:
                function = namespace().get(rng.choice(["display_time", "get_password_hash"]))
                if function is not None:
                    function(1)
            finally:
                active.pop()

        return call_back
    if what == 5:
        return lambda: importlib.import_module("veltrane")  # again, from inside the import
    return lambda: namespace().clear()


def quiet(action):
    def run():
        try:
            action()
        except Exception:  # inside a finalizer, or deliberately
            pass

    return run


def make_factory(rng, real, backends):
    """A stand-in for default_backend that drops itself while it runs."""
    action = make_action(rng, real)
    result = rng.choice([real["backend"], None, object()])

    def drop():
        namespace().pop("default_backend", None)
        vars(backends).pop("default_backend", None)

    kind = rng.randint(0, 4)
    if kind == 0:

        def factory():
            drop()
            action()
            return result

        return functools.lru_cache(maxsize=None)(factory)
    if kind == 1:

        class Holder:
            def make(self):
                drop()
                action()
                return result

        return Holder().make
    if kind == 2:

        def made():
            drop()
            action()
            return result

        return functools.partial(made)
    finalizer = quiet(make_action(rng, real))

    class Factory:
        def __call__(self):
            drop()
            action()
            return result

        def __del__(self):
            finalizer()

    return Factory()


def make_hostile(rng, real, value):
    """A stand-in for an imported module or name whose attribute lookups or
    release act on the module."""
    action = quiet(make_action(rng, real))
    finalizer = quiet(make_action(rng, real))

    class Hostile:
        def __getattr__(self, attribute):
            action()
            return getattr(value, attribute)

        def __del__(self):
            finalizer()

    return Hostile()


def attempt(rng, real, show):
    """One import with hostile stand-ins; returns the undo steps."""
    import cryptography.hazmat.backends as backends
    import cryptography.hazmat.primitives as primitives
    import cryptography.hazmat.primitives.ciphers as ciphers

    undo = []

    def replace(mapping, key, value):
        missing = object()
        old = mapping.get(key, missing)
        undo.append(lambda: mapping.pop(key, None) if old is missing else mapping.__setitem__(key, old))
        mapping[key] = value

    chosen = []
    if rng.randint(0, 3):
        replace(vars(backends), "default_backend", make_factory(rng, real, backends))
        chosen.append("default_backend")
    for _ in range(rng.randint(0, 2)):
        where = rng.randint(0, 4)
        if where == 0:
            replace(sys.modules, "json", make_hostile(rng, real, real["json"]))
            chosen.append("sys.modules['json']")
        elif where == 1:
            replace(vars(primitives), "hashes", make_hostile(rng, real, real["hashes"]))
            chosen.append("hashes")
        elif where == 2:
            name = rng.choice(["Cipher", "algorithms", "modes"])
            replace(vars(ciphers), name, make_hostile(rng, real, real[name]))
            chosen.append(name)
        elif where == 3:
            name = rng.choice(["Cipher", "algorithms", "modes", "default_backend"])
            module = backends if name == "default_backend" else ciphers
            replace(vars(module), name, make_hostile(rng, real, None))
            vars(module).pop(name)  # missing: ImportError
            chosen.append("no " + name)
        else:
            replace(sys.modules, "cryptography.hazmat.backends", make_hostile(rng, real, backends))
            chosen.append("sys.modules['cryptography.hazmat.backends']")
    if show:
        print("load: attempt with %s" % (", ".join(chosen) or "nothing replaced"), flush=True)
    return undo


def real_objects():
    import json

    import cryptography.hazmat.backends as backends
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    return {
        "json": json,
        "hashes": hashes,
        "Cipher": Cipher,
        "algorithms": algorithms,
        "modes": modes,
        "backend": backends.default_backend(),
    }


def child(seed, show):
    real = real_objects()
    rng = random.Random(seed)
    loaded = None
    for number in range(ATTEMPTS):
        clean = number == ATTEMPTS - 1
        undo = [] if clean else attempt(rng, real, show)
        try:
            loaded = importlib.import_module("veltrane")
        except SystemError as exc:
            print("load: FINDING: the import raised SystemError: %s" % exc, flush=True)
            return 3
        except Exception as exc:  # an ordinary exception is an outcome
            if clean:
                print("load: FINDING: the clean import failed: %r" % exc, flush=True)
                return 3
            if show:
                print("load:   %s" % type(exc).__name__, flush=True)
        finally:
            for step in reversed(undo):
                step()
        if loaded is not None:
            break
    # Whatever the stand-ins left in the namespace, the functions end in a
    # result or an ordinary exception.
    for function, args in (
        ("display_time", (3661,)),
        ("get_password_hash", ("pw",)),
        ("gen_auth_token", ({}, bytes(16), bytes(16))),
    ):
        try:
            getattr(loaded, function)(*args)
        except SystemError as exc:
            print("load: FINDING: %s after loading raised SystemError: %s" % (function, exc), flush=True)
            return 3
        except Exception:
            pass
    print("load: %d attempts" % (number + 1), flush=True)
    return 0


def after_restart(seed, round_number, show):
    """Hostile imports in a restarted runtime: each must be refused."""
    try:
        real = real_objects()
    except ImportError:
        # cryptography's compiled core loads only once per process on
        # Python 3.8 and older, so a restarted runtime cannot import it:
        # the imports are then tried without stand-ins.
        if sys.version_info >= (3, 9):
            raise
        real = None
    rng = random.Random(seed * 1000003 + round_number)
    for number in range(ATTEMPTS // 4):  # noqa: B007 - counted after the loop
        undo = attempt(rng, real, show) if real else []
        try:
            importlib.import_module("veltrane")
        except Exception as exc:  # compared below
            if type(exc) is not ImportError or str(exc) != GUARD:
                print("load: FINDING: the import in a restarted runtime raised %r" % exc, flush=True)
                return 3
        else:
            print("load: FINDING: the module loaded in a restarted runtime", flush=True)
            return 3
        finally:
            for step in reversed(undo):
                step()
        if "veltrane" in sys.modules:
            print("load: FINDING: a refused import left the module registered", flush=True)
            return 3
    print("load: %d attempts" % (number + 1), flush=True)
    return 0


def embedded_round(seed, round_number, show):
    """One Py_Initialize/Py_Finalize round of an embedding child: an
    exception makes the program's exit status non-zero."""
    import warnings

    warnings.simplefilter("ignore")
    status = child(seed, show) if round_number == 0 else after_restart(seed, round_number, show)
    if status:
        raise AssertionError("load: finding in round %d" % round_number)


def embedded_rounds(seed, show):
    return [
        "import sys\nsys.path.insert(0, %r)\nimport fuzz_loading\n"
        "fuzz_loading.embedded_round(%d, %d, %r)\n" % (HERE, seed, number, show)
        for number in range(1 + RESTARTS)
    ]


def run_embedded_child(program, seed, show=False):
    import embedding

    process = embedding.run(program, embedded_rounds(seed, show), timeout=300)
    output = process.stdout + process.stderr
    attempts = sum(
        int(line.split()[1]) for line in output.splitlines() if line.startswith("load: ") and line.endswith(" attempts")
    )
    return process.returncode, attempts, output


def build_embedding_program(directory):
    """The embedding program, or None (with the reason printed)."""
    sys.path.insert(0, TESTS)
    import embedding

    reason = embedding.build_reason()
    if reason:
        print("load: no embedding children: %s" % reason, flush=True)
        return None
    return embedding.build(directory)


def run_child(seed):
    process = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", str(seed)],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=300,
    )
    attempts = 0
    for line in process.stdout.splitlines():
        if line.startswith("load: ") and line.endswith(" attempts"):
            attempts = int(line.split()[1])
    return process.returncode, attempts, process.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--child", type=int, default=None)
    parser.add_argument("--embed-child", type=int, default=None)
    options = parser.parse_args()
    if options.child is not None:
        import faulthandler
        import warnings

        faulthandler.enable()
        warnings.simplefilter("ignore")  # cryptography's deprecation on old interpreters
        sys.exit(child(options.child, show=os.environ.get("FUZZ_LOAD_QUIET") != "1"))

    workdir = tempfile.mkdtemp(prefix="fuzz-loading-")
    try:
        return fuzz(options, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def fuzz(options, workdir):
    if options.embed_child is not None:
        program = build_embedding_program(workdir)
        if program is None:
            return 2
        status, _, output = run_embedded_child(program, options.embed_child, show=True)
        print(output, flush=True)
        return status
    from concurrent.futures import ThreadPoolExecutor

    seed = options.seed if options.seed is not None else random.randrange(2**32)
    rng = random.Random(seed)
    print("load: seed %d, %d s, %d at a time" % (seed, options.seconds, options.jobs), flush=True)
    program = build_embedding_program(workdir)
    os.environ["FUZZ_LOAD_QUIET"] = "1"
    start = time.monotonic()
    children = attempts = embedded = 0

    def run_any(job):
        child_seed, embed = job
        if embed:
            return run_embedded_child(program, child_seed)
        return run_child(child_seed)

    with ThreadPoolExecutor(options.jobs) as pool:
        while time.monotonic() - start < options.seconds:
            jobs = [(rng.getrandbits(64), program is not None and children % 4 == i % 4) for i in range(options.jobs)]
            for (child_seed, embed), (status, tried, output) in zip(jobs, pool.map(run_any, jobs)):
                children += 1
                embedded += embed
                attempts += tried
                if status != 0:
                    print(output)
                    print(
                        "load: FINDING: %schild %d exited with status %d after %d children, %d imports, "
                        "%.0fs; replay: python %s --%schild %d"
                        % (
                            "embedding " if embed else "",
                            child_seed,
                            status,
                            children,
                            attempts,
                            time.monotonic() - start,
                            sys.argv[0],
                            "embed-" if embed else "",
                            child_seed,
                        ),
                        flush=True,
                    )
                    return 1
    elapsed = time.monotonic() - start
    print(
        "load: %d imports in %d fresh interpreters (%d of them embedding programs that restart "
        "the runtime %d times), %.0fs (%.1f/s), no finding"
        % (attempts, children, embedded, RESTARTS, elapsed, attempts / elapsed),
        flush=True,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
