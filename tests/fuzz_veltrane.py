"""Fuzz target for the module: random argument objects, keyword dictionaries
and rebindings of the module's attributes, fed to all four functions.

The only acceptable outcomes of a call are a result or an ordinary
exception; SystemError (the interpreter's sign of a native function that
broke its contract) and crashes are findings. Each input restores every
binding it changed.

    python tests/fuzz_veltrane.py [--engine atheris|hypothesis|random] [--seconds N] [--seed N]
    python tests/fuzz_veltrane.py --engine atheris CRASH_FILE   # replay an atheris finding
    python tests/fuzz_veltrane.py --engine random --seed BATCH_SEED --seconds 0   # replay a batch

atheris is used when it is installed; otherwise hypothesis drives the same
target (random: plain random inputs, fastest, for sanitizer runs). A
hypothesis finding is shrunk and printed; a crash prints the Python stack of
every thread (faulthandler) after the seed of its batch.
"""

import argparse
import builtins
import decimal
import faulthandler
import json
import random
import sys
import time
import types
import warnings
from fractions import Fraction

import veltrane

FUNCTIONS = ["display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token"]
PARAMETERS = ["seconds", "granularity", "token_data", "data", "key", "iv", "password"]
REBINDABLE = ["intervals", "json", "_backend", "Cipher", "algorithms", "modes", "hashes", "__builtins__"]
NAMESPACE = vars(veltrane)
SAVED_NAMESPACE = dict(NAMESPACE)
SAVED_BUILTINS = dict(vars(builtins))
REAL = {name: NAMESPACE[name] for name in REBINDABLE}
KEY = bytes(range(32))
IV = bytes(range(16))
TOKEN = veltrane.gen_auth_token({"user": "ada"}, KEY, IV)

try:
    import _testcapi

    legacy_text = getattr(_testcapi, "unicode_legacy_string", None)  # 3.7 to 3.11
except ImportError:
    legacy_text = None


class Finding(AssertionError):
    pass


# --- where the choices come from ---------------------------------------------


class RandomSource:
    """Choices from a random.Random (the hypothesis engine wraps its data)."""

    def __init__(self, rng):
        self.rng = rng

    def integer(self, low, high):
        return self.rng.randint(low, high)

    def floating(self):
        return self.rng.choice([
            self.rng.uniform(-1e6, 1e6), self.rng.uniform(-1e300, 1e300), float("nan"),
            float("inf"), -float("inf"), 5e-324, -0.0, 0.5, 59.5, 2.0 ** 63])

    def raw(self, size):
        return bytes(self.rng.getrandbits(8) for _ in range(size))


class HypothesisSource(RandomSource):
    def __init__(self, data):
        from hypothesis import strategies as st

        self.data = data
        self.st = st

    def integer(self, low, high):
        return self.data.draw(self.st.integers(min_value=low, max_value=high))

    def floating(self):
        return self.data.draw(self.st.floats())

    def raw(self, size):
        return self.data.draw(self.st.binary(min_size=size, max_size=size))


class AtherisSource(RandomSource):
    """Choices from the fuzzer's bytes while they last, then from a random
    generator seeded with the whole input: a short input still makes a
    complete case, and a mutation of the bytes changes some choices."""

    def __init__(self, data):
        import atheris

        super().__init__(random.Random(data))
        self.fdp = atheris.FuzzedDataProvider(data)

    def integer(self, low, high):
        if self.fdp.remaining_bytes() >= 8:
            return self.fdp.ConsumeIntInRange(low, high)
        return super().integer(low, high)

    def floating(self):
        if self.fdp.remaining_bytes() >= 9:
            return self.fdp.ConsumeRegularFloat() if self.fdp.ConsumeBool() else self.fdp.ConsumeFloat()
        return super().floating()

    def raw(self, size):
        if self.fdp.remaining_bytes() >= size:
            return self.fdp.ConsumeBytes(size)
        return super().raw(size)


# --- hostile objects ------------------------------------------------------------

ERRORS = [ValueError, TypeError, KeyError, RuntimeError, ZeroDivisionError, OverflowError, UnicodeError]


class Hostile:
    """An object whose every protocol method answers with a value chosen
    from the input, raises, or changes the module's bindings."""

    def __init__(self, source, depth):
        self.answers = [make_value(source, depth + 1) for _ in range(source.integer(1, 4))]
        self.mode = source.integer(0, 5)
        self.error = ERRORS[source.integer(0, len(ERRORS) - 1)]
        self.rebind = REBINDABLE[source.integer(0, len(REBINDABLE) - 1)]
        self.calls = 0

    def _answer(self, *args, **kwargs):
        self.calls += 1
        if self.calls > 50:  # bounded: no endless iteration
            raise StopIteration
        if self.mode == 0:
            raise self.error("hostile")
        if self.mode == 1:
            # Changes the module while it is using it.
            if self.calls % 2:
                NAMESPACE.pop(self.rebind, None)
            else:
                NAMESPACE[self.rebind] = self.answers[0]
        if self.mode == 2 and self.calls % 3 == 0:
            raise self.error("hostile")
        return self.answers[self.calls % len(self.answers)]

    __floordiv__ = __rfloordiv__ = __mul__ = __rmul__ = __isub__ = __sub__ = __rsub__ = _answer
    __add__ = __radd__ = __iadd__ = __mod__ = __call__ = __getitem__ = _answer

    def __index__(self):
        value = self._answer()
        return value if isinstance(value, int) else 3

    def __bool__(self):
        value = self._answer()
        return bool(value) if isinstance(value, (int, float, str, bytes)) else True

    def __eq__(self, other):
        return self._answer()

    __hash__ = object.__hash__

    def __format__(self, format_spec):
        return self._answer()

    def __iter__(self):
        return self

    def __next__(self):
        return self._answer()

    def __len__(self):
        value = self._answer()
        return value if isinstance(value, int) and 0 <= value < 1000 else 2

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self._answer


class Sticky(int):
    def __floordiv__(self, other):
        return Sticky(int(self) // other)

    def __format__(self, format_spec):
        return "<%d>" % self


class Letters(str):
    def rstrip(self, chars=None):
        return str.rstrip(self, chars).upper()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class CollidingKey:
    """A namespace key whose hash is that of a name the module looks up, so
    that the lookup has to compare with it: the comparison raises or
    changes the namespace."""

    def __init__(self, name, mode):
        self.name, self.mode = name, mode
        self.armed = False  # set once it is in the namespace

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return False
        if self.mode == 0:
            raise RuntimeError("comparison refused")
        NAMESPACE.pop(self.name, None) if self.mode == 1 else NAMESPACE.setdefault("spare", 1)
        return False


def make_text(source):
    size = source.integer(0, 12)
    kind = source.integer(0, 3)
    if kind == 0:
        return "".join(chr(source.integer(32, 126)) for _ in range(size))
    if kind == 1:
        return "".join(chr(source.integer(0, 0x10FFFF)) for _ in range(size))  # surrogates too
    if kind == 2:
        return ["weeks", "days", "s", "", "sss", "é", "hours", "seconds"][source.integer(0, 7)]
    return Letters("minutes")


def make_value(source, depth=0):
    kind = source.integer(0, 24 if depth < 3 else 11)
    if kind == 0:
        return source.integer(-10 ** 6, 10 ** 6)
    if kind == 1:
        return source.integer(-(2 ** 130), 2 ** 130)
    if kind == 2:
        return [2 ** 63 - 1, 2 ** 63, -(2 ** 63), -(2 ** 63) - 1, 2 ** 64, -(2 ** 64), 0, 1][source.integer(0, 7)]
    if kind == 3:
        return source.floating()
    if kind == 4:
        return [True, False, None][source.integer(0, 2)]
    if kind == 5:
        return make_text(source)
    if kind == 6:
        return source.raw(source.integer(0, 3) * 8)
    if kind == 7:
        return [KEY[:16], KEY[:24], KEY, IV, TOKEN, TOKEN[:-1], bytearray(IV)][source.integer(0, 6)]
    if kind == 8:
        return Fraction(source.integer(-10 ** 6, 10 ** 6), source.integer(1, 1000))
    if kind == 9:
        return decimal.Decimal(source.integer(-10 ** 9, 10 ** 9)).scaleb(source.integer(-30, 30))
    if kind == 10:
        return Sticky(source.integer(-10 ** 9, 10 ** 9))
    if kind == 11:
        return Index(make_value(source, 3))
    if kind == 12:
        return Hostile(source, depth)
    if kind == 13:
        return [make_value(source, depth + 1) for _ in range(source.integer(0, 3))]
    if kind == 14:
        return tuple(make_value(source, depth + 1) for _ in range(source.integer(0, 3)))
    if kind == 15:
        return {make_text(source): make_value(source, depth + 1) for _ in range(source.integer(0, 3))}
    if kind == 16:
        return (make_text(source), make_value(source, depth + 1))  # a unit pair
    if kind == 17:
        return [(make_text(source), source.integer(-3, 10 ** 6)) for _ in range(source.integer(0, 4))]
    if kind == 18:
        return iter([make_value(source, depth + 1) for _ in range(source.integer(0, 3))])
    if kind == 19 and legacy_text is not None:
        # A text object of the kind that predates compact strings, not yet
        # converted (the module must not read its characters directly).
        try:
            return legacy_text(make_text(source) if source.integer(0, 1) else "weeks")
        except Exception:  # noqa: BLE001 - characters it cannot hold
            return "weeks"
    if kind == 20:
        return {1, 2}
    if kind == 21:
        return types.SimpleNamespace(dumps=lambda *a, **k: make_text(RandomSource(random.Random(len(a)))))
    if kind == 22:
        module = types.ModuleType("stand_in")
        module.AES = module.CBC = module.Hash = module.SHA256 = module.dumps = Hostile(source, depth)
        return module
    if kind == 23:
        return object()
    return REAL[REBINDABLE[source.integer(0, len(REBINDABLE) - 1)]]


def make_argument(source, parameter):
    """A value of the kind the parameter expects, most of the time."""
    if source.integer(0, 4) == 0:
        return make_value(source)
    choice = source.integer(0, 3)
    if parameter == "seconds":
        return [source.integer(-(2 ** 66), 2 ** 66), source.floating(),
                Sticky(source.integer(-10 ** 7, 10 ** 7)), make_value(source)][choice]
    if parameter == "granularity":
        return [None, source.integer(-7, 7), Index(source.integer(-7, 7)), make_value(source)][choice]
    if parameter in ("key", "iv"):
        return [KEY[:16], KEY[:24], KEY, IV][choice] if parameter == "key" else IV
    if parameter == "data":
        return [TOKEN, TOKEN[:-1], source.raw(16 * source.integer(0, 4)), bytearray(TOKEN)][choice]
    if parameter == "password":
        return make_text(source)
    return make_value(source)  # token_data


SIGNATURES = {
    "display_time": ["seconds", "granularity"],
    "get_password_hash": ["password"],
    "gen_auth_token": ["token_data", "key", "iv"],
    "decrypt_auth_token": ["data", "key", "iv"],
}


def make_call(source, name):
    """Positional and keyword arguments: mostly a call that binds (all
    positional, all by keyword or mixed), sometimes anything at all."""
    parameters = SIGNATURES[name]
    if source.integer(0, 3) == 0:
        args = [make_value(source) for _ in range(source.integer(0, 4))]
        kwargs = {}
        for _ in range(source.integer(0, 3)):
            key = PARAMETERS[source.integer(0, len(PARAMETERS) - 1)]
            kwargs[key if source.integer(0, 3) else key.upper()] = make_value(source)
        return args, kwargs
    count = len(parameters)
    if name == "display_time":
        count = source.integer(1, 2)
    values = [make_argument(source, parameter) for parameter in parameters[:count]]
    split = count if name == "get_password_hash" else source.integer(0, count)
    return values[:split], dict(zip(parameters[split:count], values[split:]))


# --- one input ----------------------------------------------------------------


def snapshot():
    """Takes the bindings that every input returns to: those of now."""
    SAVED_NAMESPACE.clear()
    SAVED_NAMESPACE.update(NAMESPACE)
    SAVED_BUILTINS.clear()
    SAVED_BUILTINS.update(vars(builtins))


def restore():
    # Assigned whole: comparing would call the __eq__ of keys an input added.
    NAMESPACE.clear()
    NAMESPACE.update(SAVED_NAMESPACE)
    current = vars(builtins)
    for name in [name for name in current if name not in SAVED_BUILTINS]:
        del current[name]
    for name, value in SAVED_BUILTINS.items():
        if current.get(name) is not value:
            current[name] = value


def run_one(source):
    """Builds one input from `source` and runs it; raises Finding."""
    rebound = False
    colliding = []
    try:
        for _ in range(source.integer(0, 3)):
            rebound = True
            what = source.integer(0, 3)
            name = REBINDABLE[source.integer(0, len(REBINDABLE) - 1)]
            if what == 0:
                NAMESPACE.pop(name, None)
            elif what == 1:
                NAMESPACE[name] = make_value(source)
            elif what == 2:
                # Missing from the namespace, found in builtins instead.
                NAMESPACE.pop(name, None)
                setattr(builtins, name, make_value(source))
            else:
                colliding.append(CollidingKey(name, source.integer(0, 2)))
        for key in colliding:
            NAMESPACE[key] = None
        for key in colliding:
            key.armed = True

        name = FUNCTIONS[source.integer(0, 3)]
        args, kwargs = make_call(source, name)
        function = SAVED_NAMESPACE[name]
        try:
            result = function(*args, **kwargs)
        except SystemError as exc:
            raise Finding("%s raised SystemError: %s" % (name, exc)) from exc
        except Exception:  # noqa: BLE001 - an ordinary exception is an outcome
            return
        except BaseException as exc:
            raise Finding("%s raised %r" % (name, exc)) from exc
        if not rebound:
            # With the bindings of load time only results of these types exist.
            expected = str if name in ("display_time", "get_password_hash") else bytes
            hostile = any(isinstance(a, Hostile) for a in args + list(kwargs.values()))
            if not isinstance(result, expected) and not hostile:
                raise Finding("%s returned %r" % (name, result))
    finally:
        for key in colliding:
            key.armed = False
        restore()


# --- engines ----------------------------------------------------------------------


def run_hypothesis(seconds, seed, batch=300):
    from hypothesis import HealthCheck, given, settings
    from hypothesis import seed as fixed_seed
    from hypothesis import strategies as st

    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    examples = 0
    while True:
        batch_seed = rng.getrandbits(64)
        print("fuzz: hypothesis batch seed %d" % batch_seed, flush=True)

        @fixed_seed(batch_seed)
        @settings(max_examples=batch, deadline=None, database=None, derandomize=False,
                  suppress_health_check=list(HealthCheck))
        @given(st.data())
        def target(data):
            run_one(HypothesisSource(data))

        target()
        examples += batch
        if time.monotonic() >= deadline:
            break
    print("fuzz: %d inputs in %.0fs, no finding" % (examples, seconds))


def run_random(seconds, seed, batch=2000):
    """Plain random inputs: many more per second than hypothesis, for runs
    where nothing else guides the search (under the sanitizers). A finding
    names its batch's seed; --engine random --seed SEED --seconds 0 replays
    that batch."""
    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    inputs = 0
    while True:
        batch_seed = rng.getrandbits(64)
        print("fuzz: random batch seed %d" % batch_seed, flush=True)
        batch_rng = random.Random(batch_seed)
        for _ in range(batch):
            run_one(RandomSource(batch_rng))
        inputs += batch
        if time.monotonic() >= deadline:
            break
    print("fuzz: %d inputs in %.0fs, no finding" % (inputs, seconds))


def run_atheris(seconds, extra):
    import atheris

    def target(data):
        run_one(AtherisSource(data))

    argv = [sys.argv[0]] + list(extra)
    if seconds and not any(arg.startswith("-max_total_time") for arg in argv) and not any(
            not arg.startswith("-") for arg in extra):
        argv.append("-max_total_time=%d" % seconds)
    # Coverage of the Python code involved (this target, json, the cipher
    # facility's Python layer) guides the mutations; the module itself is
    # compiled without coverage hooks.
    atheris.instrument_all()
    atheris.Setup(argv, target)
    atheris.Fuzz()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine", choices=["auto", "atheris", "hypothesis", "random"], default="auto")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--seed", type=int, default=None)
    options, extra = parser.parse_known_args()
    faulthandler.enable(all_threads=True)
    warnings.simplefilter("ignore")  # the legacy text API's deprecation, once per input
    engine = options.engine
    if engine == "auto":
        try:
            import atheris  # noqa: F401
            engine = "atheris"
        except ImportError:
            engine = "hypothesis"
    print("fuzz: engine %s, Python %s, %d s" % (engine, sys.version.split()[0], options.seconds), flush=True)
    if engine == "atheris":
        run_atheris(options.seconds, extra)
    elif engine == "random" and options.seed is not None and options.seconds == 0:
        batch_rng = random.Random(options.seed)
        for _ in range(2000):
            run_one(RandomSource(batch_rng))
        print("fuzz: batch %d replayed, no finding" % options.seed)
    else:
        seed = options.seed if options.seed is not None else random.randrange(2 ** 32)
        print("fuzz: seed %d" % seed, flush=True)
        (run_random if engine == "random" else run_hypothesis)(options.seconds, seed)


if __name__ == "__main__":
    main()
