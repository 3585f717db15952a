"""Fuzz target for the module: random argument objects, keyword dictionaries
and hostile objects in every place that host code controls, fed to all four
functions.

An input rebinds module attributes (every name the module reads) to
stand-ins of the kind expected there, whose methods and the objects they
return may misbehave: another type's method descriptor in place of a method
(with and without __slots__), a method that raises, unbinds or rebinds a
module attribute, calls back into the module or changes its own class, a
__getattr__ or __del__ that does the same, a stand-in that only the
namespace holds and that drops itself from it while it runs, a unit table
whose names and counts are such objects, namespace keys whose __eq__
mutates the dictionary being searched, and a namespace key of a str
subclass whose equality is switched off after the lookup caches were filled
with its value (the namespace then answers otherwise, unchanged). Keyword
dictionaries may hold keys that look like a parameter name to a lookup
but not by their text, or the other way round (keys that are not text but
hash and compare like the name, str subclasses with a hash or an equality
of their own, one whose comparison raises), or misbehave once the
caller's dictionary is built (a __hash__ that raises or changes, two keys
that both equal one name, a key whose comparison deletes it from the
caller's dictionary). A collaborator may be a module
object without a dictionary, and a class on a collaborator's way may hold
a dictionary key that collides with a name the module looks up and acts
when a type lookup compares it. From 3.12 (with CPython's _testcapi) a dict
watcher that fails may watch the namespace or a stand-in collaborator
module, with a sys.unraisablehook that calls the functions while a change
is being reported, before it is made. A collaborator module's dictionary
may hold a key that hashes like the attribute read there and matches it
only from its second comparison on (or raises at its first): it must be
compared as often as plain Python compares it. And the namespace's
__builtins__ may be replaced by a key whose comparison raises, which the
interpreter's frame making runs into: every failure must still carry its
one traceback entry, right below the caller's frame. The namespace may
hold a key that is not an exact str (for its input only: such a key makes
every lookup in it uncached), and the entry's frame must then still have
the namespace as its globals, as it must whenever no key's hash or
comparison is Python code. Before its call an input may run a thread that
calls all four functions with a name bound to an object whose release
calls them again, then binds that name to a fresh object and ends: on a
free-threaded build its cache entries are released as its state is
cleared, and the calls made then must leave nothing of the fresh object
held.

The only acceptable outcomes of a call are a result or an ordinary
exception; SystemError (the interpreter's sign of a native function that
broke its contract) and crashes are findings. Where the order of events is
fixed (no finalizers, hash collisions or builtins involved), the same input
is built a second time from the same choices and run on the plain-Python
functions of benchmarks/baseline.py: the module must raise the same type of
exception or give the same result, so a call that Python refuses (a method
descriptor of tuple called on another object) but the module runs is a
finding too. Calls with keys of the last kind are made with the caller's
own dictionary (PyObject_Call), and the module's binding is compared with
the binding model of tests/calling.py (model_binding, which looks the
parameters up in that dictionary): the error it gives, or the result of the
same call made positionally with the model's values. Each input restores
every binding it changed.

    python tests/programs/fuzz_veltrane.py [--engine atheris|hypothesis|random] [--seconds N] [--seed N]
        [--leave-out entries|late-keys]   # past a known finding
    python tests/programs/fuzz_veltrane.py --engine atheris CRASH_FILE   # replay an atheris finding
    python tests/programs/fuzz_veltrane.py --engine random --seed BATCH_SEED --seconds 0   # replay a batch
    python tests/programs/fuzz_veltrane.py --engine random --threads N [--seconds N]

With --threads N (random inputs only), N - 1 bystander threads keep calling
the four functions with ordinary and failing arguments while the inputs
rebind the namespace under them; their calls then meet every stand-in an
input makes, and the inputs' calls meet theirs. Which binding a call sees
is then a matter of timing, so results are not compared with the model:
a finding is a SystemError, on any thread, a crash or a hang.

atheris is used when it is installed; otherwise hypothesis drives the same
target (random: plain random inputs, fastest, for sanitizer runs). A
hypothesis finding is shrunk and printed; a crash prints the Python stack of
every thread (faulthandler) after the seed of its batch.
"""

import argparse
import builtins
import decimal
import faulthandler
import functools
import json
import os
import random
import re
import sys
import sysconfig
import threading
import time
import traceback
import types
import warnings
import weakref
from fractions import Fraction

import veltrane

TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The suite's helpers, and the plain-Python functions of the benchmarks.
sys.path[:0] = [os.path.join(TREE, "tests"), os.path.join(TREE, "benchmarks")]
import baseline  # the plain-Python functions
from calling import SIGNATURES as BINDING_SIGNATURES
from calling import Alias, Armed, LateHash, OwnHash, Remover, Twin, model_binding, object_call, rebuild

FUNCTIONS = ["display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token"]
PARAMETERS = ["seconds", "granularity", "token_data", "data", "key", "iv", "password"]
KEY = bytes(range(32))
IV = bytes(range(16))
TOKEN = veltrane.gen_auth_token({"user": "ada"}, KEY, IV)

try:
    if sys.implementation.name == "pypy":
        raise ImportError("PyPy's _testcapi reaches none of its own text internals")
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
        return self.rng.choice(
            [
                self.rng.uniform(-1e6, 1e6),
                self.rng.uniform(-1e300, 1e300),
                float("nan"),
                float("inf"),
                -float("inf"),
                5e-324,
                -0.0,
                0.5,
                59.5,
                2.0**63,
            ]
        )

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


# --- where an input acts ----------------------------------------------------------


class Recorder:
    """Passes a source's choices through and keeps them, so that the same
    input can be built a second time for the plain-Python model."""

    def __init__(self, source):
        self.source = source
        self.choices = []

    def _keep(self, value):
        self.choices.append(value)
        return value

    def integer(self, low, high):
        return self._keep(self.source.integer(low, high))

    def floating(self):
        return self._keep(self.source.floating())

    def raw(self, size):
        return self._keep(self.source.raw(size))


class Replay:
    """The choices a Recorder kept, in order."""

    def __init__(self, choices):
        self.choices = iter(choices)

    def integer(self, low, high):
        return next(self.choices)

    def floating(self):
        return next(self.choices)

    def raw(self, size):
        return next(self.choices)


class Target:
    """The module under test or the plain-Python model: the namespace that an
    input's objects rebind, and the functions they call back into."""

    def __init__(self, module):
        self.module = module
        self.ns = vars(module)
        self.saved = dict(self.ns)
        self.source = None
        self.calls = threading.local()  # the depth of call_back, per thread
        # Whether the input has objects whose effects depend on when the
        # interpreter runs them (finalizers, hash collisions, builtins), so
        # that the model's outcome is no oracle for the module's.
        self.unordered = False
        self.nested = []  # SystemErrors of calls made from inside a call
        self.generation = 0  # advanced at the start and the end of each input
        self.late = []  # the LateKeys of the input
        self.window = None
        self.raising_builtins = False
        self.quiet_keys = True  # no namespace key's hash or comparison is Python code

    def begin(self, source):
        self.generation += 1
        self.source = source
        self.calls.depth = 0
        self.unordered = False
        del self.nested[:]
        del self.late[:]
        self.window = None  # what open_window did
        self.quiet_keys = True

    def call_back(self, name, args):
        """Calls one of the functions from inside a collaborator."""
        depth = getattr(self.calls, "depth", 0)
        if depth >= 2:
            return None
        self.calls.depth = depth + 1
        try:
            return self.saved[name](*args)
        except SystemError as exc:
            self.nested.append("%s%r raised SystemError: %s" % (name, args, exc))
        except Exception:  # an ordinary exception is an outcome
            pass
        finally:
            self.calls.depth -= 1
        return None


# --- hostile objects ------------------------------------------------------------

# Set while the failing dict watcher's hook runs (open_window): the
# interpreter itself does not survive a change of a dictionary made while
# another change of it is being reported, so no object of an input makes
# one then.
IN_WINDOW = [0]


def changing():
    """Whether an object of the input may change a dictionary now."""
    return not IN_WINDOW[0]


ERRORS = [ValueError, TypeError, KeyError, RuntimeError, ZeroDivisionError, OverflowError, UnicodeError]

# Every name the module reads from its namespace.
NAMES = ["intervals", "json", "_backend", "Cipher", "algorithms", "modes", "hashes", "default_backend", "__builtins__"]
SWITCHABLE = [name for name in NAMES if name != "__builtins__"]
# Every method the module calls on an object that a collaborator made.
METHOD_NAMES = ["rstrip", "update", "finalize", "hex", "encryptor", "decryptor", "encode"]

# Methods of other types. Looked up on an instance of a class that holds
# one, Python refuses with TypeError ("descriptor 'count' for 'tuple'
# objects doesn't apply to a 'Foreign' object"); the last few apply to
# every object and are legitimate.
FOREIGN = [
    tuple.count,
    tuple.index,
    bytes.hex,
    bytes.rstrip,
    bytes.join,
    str.upper,
    str.rstrip,
    str.encode,
    list.append,
    list.pop,
    list.extend,
    dict.get,
    dict.update,
    bytearray.extend,
    set.add,
    int.bit_length,
    float.hex,
    int.__neg__,
    str.__len__,
    vars(dict)["fromkeys"],
    vars(bytes)["fromhex"],
    object.__dir__,
    object.__reduce_ex__,
] + [getattr(object, name) for name in ("__sizeof__",) if hasattr(object, name)]  # not on PyPy


def _foreign_classes():
    classes = []
    for descriptor in FOREIGN:
        members = {name: descriptor for name in METHOD_NAMES}
        # With slots the instance has no dictionary, so the lookup on the
        # type is all there is; without, the instance dictionary comes first.
        classes.append(type("Foreign", (), dict(members, __slots__=("a", "b"))))
        classes.append(type("ForeignWithDict", (), dict(members)))
        classes.append(type("ForeignText", (str,), dict(members, __slots__=())))
    return classes


FOREIGN_CLASSES = _foreign_classes()


class OwnTuple(tuple):
    """The descriptors of the type it derives from: calls that are right."""

    __slots__ = ()
    update = finalize = rstrip = encode = tuple.count
    hex = encryptor = decryptor = tuple.__len__


class OwnBytes(bytes):
    __slots__ = ()
    hex = bytes.hex
    rstrip = bytes.rstrip
    encode = finalize = bytes.upper
    update = bytes.__add__


def make_foreign(target, depth):
    source = target.source
    cls = FOREIGN_CLASSES[source.integer(0, len(FOREIGN_CLASSES) - 1)]
    if issubclass(cls, str):
        return cls(make_text(source))
    obj = cls()
    if "__slots__" in vars(cls):
        # Filled slots: what a descriptor of another type would read as its
        # own fields.
        for slot in ("a", "b")[: source.integer(0, 2)]:
            value = [
                lambda: "x" * source.integer(0, 64),
                lambda: source.integer(-(2**70), 2**70),
                lambda: make_value(target, depth + 1),
            ][source.integer(0, 2)]()
            setattr(obj, slot, value)
    return obj


def make_finalizer_action(target, depth):
    """The action of a __del__: only while its own input runs, since the
    object may be released much later (by the collector, or when a cache of
    the module lets go of it)."""
    target.unordered = True
    action = make_action(target, depth)
    generation = target.generation

    def act():
        if target.generation == generation:
            action()

    return act


def make_action(target, depth):
    """Something a collaborator does while it runs: nothing, raise, unbind
    or rebind a module attribute, or call back into the module."""
    source = target.source
    what = source.integer(0, 5)
    name = NAMES[source.integer(0, len(NAMES) - 1)]
    ns = target.ns
    if what == 0:
        return lambda: None
    if what == 1:
        error = ERRORS[source.integer(0, len(ERRORS) - 1)]

        def fail():
            raise error("hostile")

        return fail
    if what == 2:
        return lambda: changing() and ns.pop(name, None)
    if what == 3:
        value = make_slot_value(target, name, depth + 1)
        return lambda: changing() and ns.__setitem__(name, value)
    function = FUNCTIONS[source.integer(0, 3)]
    args = [(3661,), ("pw",), ({"a": 1}, KEY, IV), (TOKEN, KEY, IV)][FUNCTIONS.index(function)]
    if what == 4:
        return lambda: target.call_back(function, args)

    # Swap the whole namespace for a moment.
    def swap():
        if not changing():
            return
        saved = dict(ns)
        ns.clear()
        target.call_back(function, args)
        ns.update(saved)

    return swap


def make_member(target, depth, name, proper):
    """A class attribute standing for the method `name`, whose proper
    behaviour is to return proper()."""
    source = target.source
    kind = source.integer(0, 8)
    if kind <= 1:
        return lambda self, *args, **kwargs: proper()
    if kind == 2:
        return FOREIGN[source.integer(0, len(FOREIGN) - 1)]
    if kind == 3:
        action = make_action(target, depth)

        def acting(self, *args, **kwargs):
            action()
            return proper()

        return acting
    if kind == 4:
        value = make_value(target, depth + 1)
        return lambda self, *args, **kwargs: value
    if kind == 5:
        # Changes its own class while it runs: the method is gone or is
        # another type's descriptor from the next lookup on.
        replacement = FOREIGN[source.integer(0, len(FOREIGN) - 1)] if source.integer(0, 1) else None

        def changing(self, *args, **kwargs):
            cls = type(self)
            if replacement is None:
                if name in vars(cls):
                    delattr(cls, name)
            else:
                setattr(cls, name, replacement)
            return proper()

        return changing
    if kind == 6:
        return [None, 5, "text", staticmethod(proper), classmethod(lambda cls, *a: proper())][source.integer(0, 4)]
    if kind == 7:
        error = ERRORS[source.integer(0, len(ERRORS) - 1)]

        def refusing(self):
            raise error("hostile property")

        return property(refusing) if source.integer(0, 1) else property(lambda self: proper)
    # A builtin bound elsewhere, not a descriptor: found on the type, called as it is.
    return [].append


def make_fake(target, depth, title, methods):
    """An instance of a new class whose methods (name -> proper result
    maker) may each misbehave; with or without slots, sometimes with a
    __getattr__ or a __del__ that acts on the module."""
    source = target.source
    members = {}
    shape = source.integer(0, 4)
    if shape == 0:
        members["__slots__"] = ()
    elif shape == 1:
        members["__slots__"] = ("a",)
    elif shape == 2:
        action = make_action(target, depth)
        methods = dict(methods)
        for name in list(methods)[: source.integer(0, len(methods))]:
            del methods[name]  # looked up through __getattr__ instead

        def getattr_hook(self, attribute):
            action()
            raise AttributeError(attribute)

        members["__getattr__"] = getattr_hook
    elif shape == 3:
        action = make_finalizer_action(target, depth)

        def finalizer(self):
            try:
                action()
            except Exception:  # unraisable anyway
                pass

        members["__del__"] = finalizer
    bases = ()
    if methods and source.integer(0, 5) == 0:
        # A base whose dictionary holds a key that collides with one of the
        # method names and acts when a type lookup compares it; the methods
        # then sit on the base below it, so every lookup passes the key.
        target.unordered = True  # the lookups of the two sides compare it at other times
        names = sorted(methods)
        colliding = LookupKey(names[source.integer(0, len(names) - 1)], make_action(target, depth), target.generation)
        lower = type(title + "Base", (), {"__slots__": ()} if "__slots__" in members else {})
        for name, proper in methods.items():
            setattr(lower, name, make_member(target, depth, name, proper))
        middle = {colliding: None}
        if "__slots__" in members:
            middle["__slots__"] = ()
        bases = (type(title + "Middle", (lower,), middle),)
        methods = {}
    cls = type(title, bases, members)
    for name, proper in methods.items():
        setattr(cls, name, make_member(target, depth, name, proper))
    return cls()


def maybe(target, depth, make_proper):
    """Usually make_proper(), sometimes a hostile object instead."""
    if target.source.integer(0, 4):
        return make_proper()
    return make_hostile_object(target, depth)


def make_hostile_object(target, depth):
    kind = target.source.integer(0, 3)
    if kind == 0:
        return make_foreign(target, depth)
    if kind == 1:
        return Hostile(target, depth)
    if kind == 2:
        return OwnTuple((1, 2, 1))
    return make_value(target, depth + 1)


def make_hashes(target, depth):
    """A stand-in for `hashes`: Hash makes a digest object whose update,
    finalize and (on finalize's result) hex may misbehave."""
    source = target.source
    raw_kind = source.integer(0, 3)
    digest_text = "ab" * 32
    if raw_kind == 0:
        raw = b"\xab" * 32
    elif raw_kind == 1:
        raw = OwnBytes(b"\xab" * 32)
    else:
        raw = make_fake(target, depth, "Raw", {"hex": lambda: digest_text})
    digest = make_fake(target, depth, "Digest", {"update": lambda: None, "finalize": lambda: raw})
    module = types.ModuleType("hashes")
    hash_result = maybe(target, depth, lambda: digest)
    module.Hash = lambda algorithm, backend=None: hash_result
    foreign = make_foreign(target, depth)
    module.SHA256 = [target.saved["hashes"].SHA256, object, lambda: foreign][source.integer(0, 2)]
    return module


def make_cipher(target, depth):
    """A stand-in for `Cipher`: it makes a cipher whose encryptor and
    decryptor make contexts whose update and finalize may misbehave."""
    source = target.source
    head = maybe(target, depth, lambda: b"\x01" * 64)
    tail = maybe(target, depth, lambda: b"")
    context = make_fake(target, depth, "Context", {"update": lambda: head, "finalize": lambda: tail})
    cipher = make_fake(target, depth, "CipherObject", {"encryptor": lambda: context, "decryptor": lambda: context})
    result = maybe(target, depth, lambda: cipher)
    if source.integer(0, 1):
        return lambda algorithm, mode, backend=None: result
    return make_fake(target, depth, "CipherType", {"__call__": lambda: result})


def make_factory_module(target, depth, title, attribute):
    """A stand-in for `algorithms` (AES) or `modes` (CBC): a module, or an
    instance of a module subclass whose base's dictionary holds a key that
    collides with the attribute and acts when a type lookup compares it."""
    source = target.source
    if source.integer(0, 3) == 0:
        target.unordered = True
        colliding = LookupKey(attribute, make_action(target, depth), target.generation)
        base = type(title + "Base", (types.ModuleType,), {colliding: None})
        module = type(title.capitalize(), (base,), {})(title)
    else:
        module = types.ModuleType(title)
    product = maybe(target, depth, lambda: make_value(target, depth + 1))
    setattr(
        module,
        attribute,
        [lambda value: product, lambda value: value, getattr(target.saved[title], attribute)][source.integer(0, 2)],
    )
    return module


def make_json(target, depth):
    """A stand-in for `json` whose dumps returns text objects of other kinds,
    whose encode may misbehave."""
    source = target.source
    kind = source.integer(0, 3)

    def proper_text(record):
        return json.dumps(record, ensure_ascii=False)

    module = types.ModuleType("json")
    if kind == 0:
        module.dumps = lambda record, ensure_ascii=True: Letters(proper_text(record))
    elif kind == 1:
        foreign = FOREIGN_CLASSES[3 * source.integer(0, len(FOREIGN) - 1) + 2]  # a str subclass
        module.dumps = lambda record, ensure_ascii=True: foreign(proper_text(record))
    else:
        fakes = []
        text = make_fake(target, depth, "Text", {"encode": lambda: fakes[0]})
        fakes.append(maybe(target, depth, lambda: b"{}"))
        module.dumps = lambda record, ensure_ascii=True: text
    return module


def make_intervals(target, depth):
    """A unit table whose names and counts may be objects of any kind: names
    whose rstrip is another type's method, counts that misbehave."""
    source = target.source
    items = []
    for _ in range(source.integer(0, 5)):
        kind = source.integer(0, 5)
        if kind == 0:
            name = make_foreign(target, depth)
        elif kind == 1:
            name = make_fake(target, depth, "Name", {"rstrip": lambda: "unit", "__format__": lambda: "unit"})
        elif kind == 2:
            name = Hostile(target, depth)
        else:
            name = make_text(source)
        count = (
            [1, 1, 60, 0, -1, 2**64][source.integer(0, 5)] if source.integer(0, 3) else make_value(target, depth + 1)
        )
        shape = source.integer(0, 5)
        items.append(
            [
                (name, count),
                [name, count],
                (name,),
                (name, count, 1),
                iter([name, count]),
                make_hostile_object(target, depth),
            ][shape]
        )
    shape = source.integer(0, 3)
    if shape == 0:
        return tuple(items)
    if shape == 1:
        return items
    if shape == 2:
        return iter(items)
    return OwnTuple(items)


def self_dropping(target, name, value):
    """A stand-in for `value` that only the namespace holds and that drops
    itself from it while it runs: a cached function whose wrapper reads its
    own fields after the call, or an object whose __getattr__ unbinds it."""
    ns = target.ns
    if callable(value) and target.source.integer(0, 1):

        def call(*args, **kwargs):
            if changing():
                ns.pop(name, None)
            return value(*args, **kwargs)

        return functools.lru_cache(maxsize=None)(call)

    class Dropping:
        __slots__ = ()

        def __getattr__(self, attribute):
            if changing():
                ns.pop(name, None)
            return getattr(value, attribute)

    return Dropping()


def make_slot_value(target, name, depth):
    """A value for the module attribute `name`: a stand-in of the kind the
    module expects there, which may misbehave, or anything at all."""
    source = target.source
    if depth > 2 or source.integer(0, 5) == 0:
        return make_value(target, depth + 1)
    builders = {
        "intervals": make_intervals,
        "json": make_json,
        "hashes": make_hashes,
        "Cipher": make_cipher,
        "algorithms": lambda t, d: make_factory_module(t, d, "algorithms", "AES"),
        "modes": lambda t, d: make_factory_module(t, d, "modes", "CBC"),
    }
    if name in builders and name != "intervals" and source.integer(0, 7) == 0:
        # A module object that ModuleType.__init__ never saw: it has no
        # dictionary at all up to 3.10.
        value = types.ModuleType.__new__(types.ModuleType)
    elif name in builders:
        value = builders[name](target, depth + 1)
    else:
        value = make_value(target, depth + 1)
    if name != "intervals" and source.integer(0, 4) == 0:
        value = self_dropping(target, name, value)
    return value


class Hostile:
    """An object whose every protocol method answers with a value chosen
    from the input, raises, or changes the module's bindings."""

    def __init__(self, target, depth):
        source = target.source
        self.answers = [make_value(target, depth + 1) for _ in range(source.integer(1, 4))]
        self.mode = source.integer(0, 5)
        self.error = ERRORS[source.integer(0, len(ERRORS) - 1)]
        self.rebind = NAMES[source.integer(0, len(NAMES) - 1)]
        self.ns = target.ns
        self.calls = 0

    def _answer(self, *args, **kwargs):
        self.calls += 1
        if self.calls > 50:  # bounded: no endless iteration
            raise StopIteration
        if self.mode == 0:
            raise self.error("hostile")
        if self.mode == 1 and changing():
            # Changes the module while it is using it.
            if self.calls % 2:
                self.ns.pop(self.rebind, None)
            else:
                self.ns[self.rebind] = self.answers[0]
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
    changes the namespace (or the dictionary it is compared in)."""

    def __init__(self, name, mode, ns):
        self.name, self.mode, self.ns = name, mode, ns
        self.armed = False  # set once it is in the namespace
        # A change that searches the namespace again compares with this key
        # (or another such key) again, without end; a comparison made while
        # this key's own change runs changes nothing.
        self.changing = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed or self.changing or not changing():
            return False
        if self.mode == 0:
            raise RuntimeError("comparison refused")
        self.changing = True
        try:
            if self.mode == 1:
                self.ns.pop(self.name, None)
            elif self.mode == 2:
                self.ns.setdefault("spare", 1)
            else:
                self.ns.pop(self, None)  # itself, from the dictionary being searched
        finally:
            self.changing = False
        return False


class LikeName:
    """A keyword key that is not text but hashes like a parameter name and
    compares equal to it in any case: a lookup of the name finds it, while
    a Python function refuses it ("keywords must be strings")."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name.lower())

    def __eq__(self, other):
        return isinstance(other, str) and other.lower() == self.name.lower()


class LookupKey(str):
    """A class-dictionary key with the hash of a name the module looks up on
    the class: every type lookup of that name compares it, and the
    comparison runs an action of the input (which may change the class, the
    module's bindings, or raise), while the input that made it runs."""

    def __new__(cls, name, action, generation):
        self = str.__new__(cls, "~" + name)
        self.name, self.action, self.generation = name, action, generation
        return self

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if MODULE.generation == self.generation:
            self.action()
        return False

    def __ne__(self, other):
        return True


class RaisingName(str):
    """A keyword key with a parameter name's hash whose comparison raises."""

    def __hash__(self):
        return hash(str.lower(self))

    def __eq__(self, other):
        raise KeyError("compared")


# Keyword keys that are found, or missed, by a dictionary lookup otherwise
# than by their text. The binding rules for them are the module's own
# (their model is in tests/test_properties.py), not a Python function's.
LOOKALIKE_KEYS = (LikeName, OwnHash, Alias, RaisingName)

# Keyword keys that misbehave once the caller's dictionary is built
# (tests/calling.py), compared with the binding model. PyPy unpacks the
# dictionary itself, hashing and comparing the keys again, before the module
# runs (tests/test_binding.py shows its own functions do the same), so they
# are made on CPython only.
DICTIONARY_KEYS = (LateHash, Twin, Remover)
ON_PYPY = sys.implementation.name == "pypy"


class Switching(str):
    """A namespace key whose equality can be switched off: the namespace
    then lacks the name without having changed."""

    __hash__ = str.__hash__
    live = True

    def __eq__(self, other):
        return self.live and str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


# Up to 3.10 the interpreter's own global-name cache (LOAD_GLOBAL's) trusts
# an unchanged dictionary whatever its keys, so plain Python is no oracle for
# a switched key there; from 3.11 it declines such dictionaries, as the
# module does, and 3.7 has no such cache.
SWITCHING_IS_ORDERED = not ((3, 8) <= sys.version_info < (3, 11))

# One call of each function with load-time arguments, which fills the
# lookup caches of every name.
WARMING_CALLS = [
    ("display_time", (0,)),
    ("get_password_hash", ("",)),
    ("gen_auth_token", ({}, KEY, IV)),
    ("decrypt_auth_token", (TOKEN, KEY, IV)),
]


def switch_off(target, name):
    """Moves the load-time value of `name` under a Switching key, fills the
    caches through a call of each function, then switches the key off."""
    ns = target.ns
    value = ns.pop(name, Switching)  # in one step: a bystander thread may unbind it
    if value is Switching:
        return
    key = Switching(name)
    target.quiet_keys = False
    ns[key] = value
    for function, args in WARMING_CALLS:
        try:
            target.saved[function](*args)
        except Exception:  # an outcome of the warming only
            pass
    key.live = False
    if not SWITCHING_IS_ORDERED:
        target.unordered = True


class Finalized:
    """A value whose release rebinds or unbinds a module attribute, or calls
    back into the module."""

    def __init__(self, target, depth):
        self.action = make_finalizer_action(target, depth)

    def __del__(self):
        try:
            self.action()
        except Exception:  # unraisable anyway
            pass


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


def make_value(target, depth=0):
    source = target.source
    kind = source.integer(0, 27 if depth < 3 else 11)
    if kind == 0:
        return source.integer(-(10**6), 10**6)
    if kind == 1:
        return source.integer(-(2**130), 2**130)
    if kind == 2:
        return [2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, -(2**64), 0, 1][source.integer(0, 7)]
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
        return Fraction(source.integer(-(10**6), 10**6), source.integer(1, 1000))
    if kind == 9:
        return decimal.Decimal(source.integer(-(10**9), 10**9)).scaleb(source.integer(-30, 30))
    if kind == 10:
        return Sticky(source.integer(-(10**9), 10**9))
    if kind == 11:
        return Index(make_value(target, 3))
    if kind == 12:
        return Hostile(target, depth)
    if kind == 13:
        return [make_value(target, depth + 1) for _ in range(source.integer(0, 3))]
    if kind == 14:
        return tuple(make_value(target, depth + 1) for _ in range(source.integer(0, 3)))
    if kind == 15:
        return {make_text(source): make_value(target, depth + 1) for _ in range(source.integer(0, 3))}
    if kind == 16:
        return (make_text(source), make_value(target, depth + 1))  # a unit pair
    if kind == 17:
        return [(make_text(source), source.integer(-3, 10**6)) for _ in range(source.integer(0, 4))]
    if kind == 18:
        return iter([make_value(target, depth + 1) for _ in range(source.integer(0, 3))])
    if kind == 19 and legacy_text is not None:
        # A text object of the kind that predates compact strings, not yet
        # converted (the module must not read its characters directly).
        try:
            return legacy_text(make_text(source) if source.integer(0, 1) else "weeks")
        except Exception:  # characters it cannot hold
            return "weeks"
    if kind == 20:
        return {1, 2}
    if kind == 21:
        return types.SimpleNamespace(dumps=lambda *a, **k: make_text(RandomSource(random.Random(len(a)))))
    if kind == 22:
        module = types.ModuleType("stand_in")
        module.AES = module.CBC = module.Hash = module.SHA256 = module.dumps = Hostile(target, depth)
        return module
    if kind == 23:
        return object()
    if kind == 24:
        return make_foreign(target, depth)
    if kind == 25:
        return Finalized(target, depth)
    if kind == 26:
        return OwnTuple((1, 2))
    # One of the collaborators bound at load (the builtins left out: the
    # model holds them as a dictionary, the module as the module).
    name = NAMES[source.integer(0, len(NAMES) - 2)]
    return target.saved.get(name)


def make_argument(target, parameter):
    """A value of the kind the parameter expects, most of the time."""
    source = target.source
    if source.integer(0, 4) == 0:
        return make_value(target)
    choice = source.integer(0, 4)
    if parameter == "seconds":
        return [
            source.integer(-(2**66), 2**66),
            source.floating(),
            source.integer(0, 3),
            Sticky(source.integer(-(10**7), 10**7)),
            make_value(target),
        ][choice]
    if parameter == "granularity":
        return [None, source.integer(-7, 7), Index(source.integer(-7, 7)), 2, make_value(target)][choice]
    if parameter in ("key", "iv"):
        return [KEY[:16], KEY[:24], KEY, IV, KEY][choice] if parameter == "key" else IV
    if parameter == "data":
        return [TOKEN, TOKEN[:-1], source.raw(16 * source.integer(0, 4)), bytearray(TOKEN), TOKEN][choice]
    if parameter == "password":
        return make_text(source)
    return make_value(target)  # token_data


SIGNATURES = {
    "display_time": ["seconds", "granularity"],
    "get_password_hash": ["password"],
    "gen_auth_token": ["token_data", "key", "iv"],
    "decrypt_auth_token": ["data", "key", "iv"],
}


def make_call(target, name):
    """Positional and keyword arguments: mostly a call that binds (all
    positional, all by keyword or mixed), sometimes anything at all."""
    source = target.source
    parameters = SIGNATURES[name]
    if source.integer(0, 3) == 0:
        args = [make_value(target) for _ in range(source.integer(0, 4))]
        kwargs = {}
        for _ in range(source.integer(0, 3)):
            key = PARAMETERS[source.integer(0, len(PARAMETERS) - 1)]
            kwargs[key if source.integer(0, 3) else key.upper()] = make_value(target)
        return args, kwargs
    count = len(parameters)
    if name == "display_time":
        count = source.integer(1, 2)
    values = [make_argument(target, parameter) for parameter in parameters[:count]]
    split = count if name == "get_password_hash" else source.integer(0, count)
    kwargs = dict(zip(parameters[split:count], values[split:]))
    if kwargs and source.integer(0, 7) == 0:
        # One key replaced by a look-alike of a parameter name.
        keys = list(kwargs)
        key = keys[source.integer(0, len(keys) - 1)]
        value = kwargs.pop(key)
        kind = LOOKALIKE_KEYS[source.integer(0, len(LOOKALIKE_KEYS) - 1)]
        kwargs[kind(key if source.integer(0, 1) else key.capitalize())] = value
    elif name in BINDING_SIGNATURES and not ON_PYPY and source.integer(0, 5) == 0:
        kwargs = make_dictionary_keys(target, parameters, kwargs)
    return values[:split], kwargs


def make_dictionary_keys(target, parameters, kwargs):
    """kwargs with keys that misbehave once it is built: one key with a late
    __hash__, two twins of one name, or a key that deletes itself when
    compared; each spelling a parameter's name (or another's) and hashing
    like one, placed first or last."""
    source = target.source

    def parameter():
        return parameters[source.integer(0, len(parameters) - 1)]

    what = source.integer(0, 2)
    if what == 0 and kwargs:
        keys = list(kwargs)
        key = keys[source.integer(0, len(keys) - 1)]
        late = LateHash(key, "raise" if source.integer(0, 1) else "other")
        return {(late if k == key else k): v for k, v in kwargs.items()}
    if what == 1:
        text, like = parameter(), parameter()
        added = [(Twin(text, like), make_argument(target, text)), (Twin(text, like), make_argument(target, text))]
    else:
        text, like = parameter(), parameter()
        added = [(Remover(text, like), make_argument(target, text))]
    items = list(kwargs.items())
    items = added + items if source.integer(0, 1) else items + added
    return rebuild(dict(items))


# --- host code inside a dict watcher's window ---------------------------------


def _failing_watcher():
    """The id of a dict watcher whose every call fails (3.12+, CPython's
    _testcapi), registered after the module loaded; None without one."""
    if sys.version_info < (3, 12) or sys.implementation.name == "pypy":
        return None
    try:
        import _testcapi

        return _testcapi.add_dict_watcher(1)
    except (ImportError, AttributeError, RuntimeError):
        return None


FAILING_WATCHER = _failing_watcher()
WATCHED = []  # the dictionaries that the failing watcher watches during an input
HOOK = getattr(sys, "unraisablehook", None)  # 3.8+

# A collaborator's attribute that the window changes, and the function
# that reads it.
WINDOW_ATTRIBUTES = [
    ("hashes", "SHA256", "get_password_hash"),
    ("algorithms", "AES", "gen_auth_token"),
    ("modes", "CBC", "decrypt_auth_token"),
    ("json", "dumps", "gen_auth_token"),
]


def alternative(target, name, attribute):
    """Another proper value for a collaborator's attribute."""
    real = getattr(target.saved[name], attribute)
    if attribute == "SHA256":
        return target.saved[name].SHA512
    if attribute == "AES":
        return lambda key: real(bytes(reversed(key)))
    if attribute == "CBC":
        return target.saved[name].CTR
    return functools.partial(real, indent=1)


def open_window(target):
    """Watches the namespace, or the dictionary of a stand-in collaborator
    module, with the failing watcher, whose sys.unraisablehook calls
    functions of the module: they run after the module's watcher has been
    told of a change and before the change is made. A collaborator module
    is used once before, and its attribute then changed in the window."""
    import _testcapi

    source = target.source
    calls = [call for call in WARMING_CALLS if source.integer(0, 1)] or WARMING_CALLS[:1]

    def hook(unraisable):
        IN_WINDOW[0] += 1
        try:
            for function, args in calls:
                target.call_back(function, args)
        finally:
            IN_WINDOW[0] -= 1

    sys.unraisablehook = hook
    if source.integer(0, 2):
        watched = target.ns
        change = None
        target.window = "a failing dict watcher on the namespace"
    else:
        name, attribute, function = WINDOW_ATTRIBUTES[source.integer(0, len(WINDOW_ATTRIBUTES) - 1)]
        real = target.saved[name]
        module = types.ModuleType(name)
        for other in ("Hash", "SHA256") if name == "hashes" else (attribute,):
            setattr(module, other, getattr(real, other))
        target.ns[name] = module
        target.call_back(function, dict(WARMING_CALLS)[function])
        watched = vars(module)
        value = alternative(target, name, attribute) if source.integer(0, 2) else make_value(target, 1)

        def change():
            setattr(module, attribute, value)

        target.window = "a failing dict watcher on %s, whose %s was changed" % (name, attribute)

    _testcapi.watch_dict(FAILING_WATCHER, watched)
    WATCHED.append(watched)
    if change:
        change()


def close_window():
    if WATCHED:
        import _testcapi

        for watched in WATCHED:
            _testcapi.unwatch_dict(FAILING_WATCHER, watched)
        del WATCHED[:]
    if HOOK is not None:
        sys.unraisablehook = HOOK


class RaisingBuiltinsKey(str):
    """A namespace key that every lookup of "__builtins__" compares with,
    and whose comparison raises: the interpreter looks that name up in the
    globals of every frame it makes. It raises only during the input that
    made it: a bystander thread running one of that input's stand-ins (a
    swap of the whole namespace) may put it back after the input ended."""

    def __new__(cls, text, target):
        self = str.__new__(cls, text)
        self.target = target
        self.generation = target.generation
        return self

    def __hash__(self):
        return hash("__builtins__")

    def __eq__(self, other):
        if self.target.generation == self.generation:
            raise RuntimeError("compared")
        return NotImplemented

    __ne__ = __eq__


class LateKey(str):
    """A key in a collaborator module's dictionary that hashes like the
    attribute the module reads there, and compares equal to it from its
    second comparison on (mode 0), raises at its first (mode 1), or never
    matches (mode 2). Python's attribute access compares it once per
    access (or as often as its probe passes it), so the call itself, made
    by the module or the model, compares it as many times: `counted` counts
    the comparisons made by the call itself (not by a collaborator's call
    back into the functions, whose order may differ)."""

    def __new__(cls, name, mode, target):
        self = str.__new__(cls, "~" + name)
        self.name, self.mode, self.target = name, mode, target
        self.compared = self.counted = 0
        self.armed = False  # set once the dictionary is built
        return self

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return False
        self.compared += 1
        self.counted += self.target.depth == 0
        if self.mode == 2 or (self.compared == 1 and self.mode == 0):
            return False
        if self.compared == 1:
            raise RuntimeError("compared")
        return other == self.name

    def __ne__(self, other):
        return not self.__eq__(other)


LATE_ATTRIBUTES = [
    ("hashes", "Hash"),
    ("hashes", "SHA256"),
    ("algorithms", "AES"),
    ("modes", "CBC"),
    ("json", "dumps"),
]


def late_collaborator(target):
    """A stand-in collaborator module whose dictionary holds a LateKey for
    the attribute the module reads, with or without the attribute itself."""
    source = target.source
    name, attribute = LATE_ATTRIBUTES[source.integer(0, len(LATE_ATTRIBUTES) - 1)]
    real = target.saved[name]
    module = types.ModuleType(name)
    for other in ("Hash", "SHA256") if name == "hashes" else (attribute,):
        if other != attribute or source.integer(0, 2) == 0:
            setattr(module, other, getattr(real, other))
    key = LateKey(attribute, source.integer(0, 2), target)
    vars(module)[key] = getattr(real, attribute)
    key.armed = True
    target.ns[name] = module
    target.late.append(key)


class Name(str):
    """A namespace key of a str subclass of its own, hashed and compared as
    text."""


# Keys that are not an exact str, whose hash and comparison are C code.
PLAIN_KEYS = [7, 2.5, b"key", Name("extra"), object()]
# Of those, the keys whose comparison may still run host code: bytes, whose
# comparison with text warns under -b. A free-threaded build, which makes a
# traceback entry's frame with the namespace locked, gives such a namespace's
# entries stand-in globals.
WARNING_KEYS = (bytes,) if sysconfig.get_config_var("Py_GIL_DISABLED") else ()


class EndCall:
    """A value whose release calls the four functions, while its input runs."""

    def __init__(self, target):
        self.target, self.generation = target, target.generation

    def __del__(self):
        if self.target.generation == self.generation:
            for function, args in WARMING_CALLS:
                self.target.call_back(function, args)


class Fresh:
    """An object bound last, followed by a weak reference."""


# The names that the calls read at each call.
CALL_NAMES = ["intervals", "json", "_backend", "Cipher", "algorithms", "modes", "hashes"]


def thread_end(target, name):
    """A thread binds `name` to an EndCall, calls the four functions (its
    cache entries then hold it), binds `name` to a Fresh object and ends.
    Once `name` is bound as before, only what the thread's end left behind
    could still hold the Fresh one."""
    ns = target.ns
    last = []

    def run():
        ns[name] = EndCall(target)
        for function, args in WARMING_CALLS:
            target.call_back(function, args)
        fresh = Fresh()
        last.append(weakref.ref(fresh))
        ns[name] = fresh

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(60)
    if thread.is_alive():
        raise Finding("a thread whose cache entries' release calls the module does not end")
    ns[name] = target.saved[name]
    # Other threads' entries may hold it too; PyPy releases it at a later collection.
    if STATS["threads"] == 1 and not ON_PYPY and last and last[0]() is not None:
        raise Finding("what a thread's calls at its end found under %s is still held" % name)


# --- one input ----------------------------------------------------------------

STATS = {"compared": 0, "bound": 0, "show": False, "left_out": (), "threads": 1}
MODULE = Target(veltrane)
MODEL = Target(baseline)
SAVED_BUILTINS = dict(vars(builtins))


def snapshot():
    """Takes the bindings that every input returns to: those of now."""
    for target in (MODULE, MODEL):
        target.saved.clear()
        target.saved.update(target.ns)
    SAVED_BUILTINS.clear()
    SAVED_BUILTINS.update(vars(builtins))


def restore(target):
    close_window()
    target.generation += 1
    # Assigned whole: comparing would call the __eq__ of keys an input added.
    target.ns.clear()
    target.ns.update(target.saved)
    current = vars(builtins)
    for name in [name for name in current if name not in SAVED_BUILTINS]:
        del current[name]
    for name, value in SAVED_BUILTINS.items():
        if current.get(name) is not value:
            current[name] = value


def build(target, source):
    """Builds one input for `target`: the rebindings (applied) and the call."""
    target.begin(source)
    ns = target.ns
    colliding = []
    rebound = False
    if source.integer(0, 15) == 0:
        # Finished before the input's own bindings; what the thread's end
        # runs may meet them in the module's caches later on.
        name = CALL_NAMES[source.integer(0, len(CALL_NAMES) - 1)]
        if target is MODULE:
            target.unordered = True
            thread_end(target, name)
    if source.integer(0, 7) == 0:
        rebound = True
        key = PLAIN_KEYS[source.integer(0, len(PLAIN_KEYS) - 1)]
        if isinstance(key, WARNING_KEYS):
            target.quiet_keys = False
        ns[key] = None
    if source.integer(0, 5) == 0 and "late-keys" not in STATS["left_out"]:
        rebound = True
        late_collaborator(target)
    if FAILING_WATCHER is not None and source.integer(0, 2) == 0:
        rebound = True
        open_window(target)
    if source.integer(0, 7) == 0:
        rebound = True
        switch_off(target, SWITCHABLE[source.integer(0, len(SWITCHABLE) - 1)])
    for _ in range(source.integer(0, 4)):
        rebound = True
        what = source.integer(0, 5)
        name = NAMES[source.integer(0, len(NAMES) - 1)]
        if name == "__builtins__":
            target.unordered = True  # the model's functions keep the builtins they were made with
        if what == 0:
            ns.pop(name, None)
        elif what <= 3:
            ns[name] = make_slot_value(target, name, 0)
        elif what == 4:
            # Missing from the namespace, found in builtins instead.
            target.unordered = True
            ns.pop(name, None)
            setattr(builtins, name, make_value(target))
        else:
            target.unordered = True
            colliding.append(CollidingKey(name, source.integer(0, 3), ns))
    # What the input changed, for the report of a finding.
    # One read of each: a bystander thread may unbind it in between.
    bound = {name: ns.get(name, build) for name in NAMES}
    target.changes = [
        "%s=%s" % (name, describe(value)) if value is not build else "del " + name
        for name, value in bound.items()
        if (None if value is build else value) is not target.saved.get(name)
    ]
    if target.window:
        target.changes.append(target.window)
    for key in colliding:
        ns[key] = None
    for key in colliding:
        key.armed = True
    if colliding:
        target.quiet_keys = False
    # (Not beside a colliding key of that name, whose insertion would
    # compare the two.)
    target.raising_builtins = source.integer(0, 7) == 0 and all(key.name != "__builtins__" for key in colliding)
    if target.raising_builtins:
        # Of no effect on what the functions do: only the module, whose
        # traceback entries are checked, gets it.
        target.unordered = True
        target.quiet_keys = False
        if target is MODULE:
            ns.pop("__builtins__", None)  # (a finalizer may bind it again)
            try:
                ns[RaisingBuiltinsKey("k", target)] = None
            except RuntimeError:  # compared with a __builtins__ bound again
                target.raising_builtins = False
    function = FUNCTIONS[source.integer(0, 3)]
    args, kwargs = make_call(target, function)
    return function, args, kwargs, colliding, rebound


def describe(value, depth=0):
    """A short text for a value an input made: its type and, for plain data,
    a shortened repr; for a stand-in module its attributes, for an instance
    of a stand-in class the methods that class holds."""
    if depth < 2 and isinstance(value, types.ModuleType):
        text = ", ".join(
            "%s=%s" % (name, describe(item, depth + 1))
            for name, item in list((vars(value) or {}).items())  # copied at once: another thread may change it
            if not name.startswith("__")
        )
    elif depth < 2 and type(value).__module__ == __name__:
        text = ", ".join(
            "%s=%s" % (name, getattr(item, "__qualname__", type(item).__name__))
            for name, item in list(vars(type(value)).items())
            if name in METHOD_NAMES or name in ("__getattr__", "__del__", "__slots__")
        )
    else:
        text = repr(value) if type(value) in (str, bytes, int, float, tuple, list) else ""
    return "%s(%s)" % (type(value).__name__, text[:120])


def outcome_of(target, function, args, kwargs, way=None):
    try:
        if way is None:
            return ("result", target.saved[function](*args, **kwargs))
        return ("result", way(target.saved[function], args, kwargs))
    except Exception as exc:  # an ordinary exception is an outcome
        return ("error", exc)


def check_binding(function, args, kwargs, outcome, bound):
    """The module's outcome for a call with DICTIONARY_KEYS against the
    binding model's answer for the same dictionary: the model's error, or
    the outcome of the same call made positionally with the bound values."""
    if bound[0] == "error":
        expected = bound
    elif isinstance(bound[1], str):
        expected = ("error", TypeError(bound[1]))
    else:
        try:
            expected = outcome_of(MODULE, function, bound[1], {})
        finally:
            restore(MODULE)
    ours, theirs = summary(outcome), summary(expected)
    if ours[0] == theirs[0] == "error":
        ours = ours + (ADDRESS.sub("at 0x?", str(outcome[1])),)
        theirs = theirs + (ADDRESS.sub("at 0x?", str(expected[1])),)
    if ours != theirs:
        raise Finding(
            "%s(*%s, **%r) with the caller's dictionary: the module gives %r, the binding model %r"
            % (
                function,
                [describe(a) for a in args],
                {k: describe(v) for k, v in kwargs.items()},
                outcome[1],
                expected[1],
            )
        )


ADDRESS = re.compile(r"at 0x[0-9a-f]+")


def summary(outcome):
    """What must agree between the module and the model: the exception's
    type, or the result (its value when it is plain data, else its type)."""
    kind, value = outcome
    if kind == "error":
        return ("error", type(value).__name__)
    if type(value) is str:
        # Default reprs of the objects inside differ by their addresses.
        return ("result", "str", ADDRESS.sub("at 0x?", value))
    if type(value) is float:
        # repr, so that a NaN result agrees with a NaN result.
        return ("result", "float", repr(value))
    if type(value) in (bytes, bytearray, int, bool, type(None)):
        return ("result", type(value).__name__, value)
    return ("result", type(value).__name__)


def exempt(function, args, kwargs, module, model):
    """Where the model is no oracle (benchmarks/baseline.py lists them)."""
    if function == "get_password_hash" and (kwargs or len(args) != 1):
        return True  # the model takes its argument by keyword too
    if function == "display_time" and module[1] == "OverflowError":
        return True  # the model clamps a granularity beyond the signed size range
    if any(isinstance(key, LOOKALIKE_KEYS + DICTIONARY_KEYS) for key in kwargs):
        return True  # a Python function binds such keys by rules of its own
    return False


def reaches_module(function, args, kwargs):
    """Whether the host passes the call on to the module: it refuses a
    get_password_hash call of another shape itself, and PyPy refuses keyword
    names that are not exact str."""
    if function == "get_password_hash" and (kwargs or len(args) != 1):
        return False
    return sys.implementation.name != "pypy" or all(type(key) is str for key in kwargs)


def run_one(source):
    """Builds one input from `source` and runs it on the module and, where
    it is an oracle, on the plain-Python model; raises Finding."""
    recorder = Recorder(source)
    colliding = []
    try:
        function, args, kwargs, colliding, rebound = build(MODULE, recorder)
        if STATS["show"]:
            print(
                "fuzz:   %s(*%s, **%s) with %s"
                % (
                    function,
                    [describe(a) for a in args],
                    {k: describe(v) for k, v in kwargs.items()},
                    ", ".join(MODULE.changes) or "the bindings of load time",
                ),
                flush=True,
            )
        for key in MODULE.late:
            key.counted = 0
        bound = None
        shown = kwargs
        # Frames of the test above the module's entry: outcome_of, and the
        # helper that makes the call from C when there is one.
        callers = 1
        if any(isinstance(key, DICTIONARY_KEYS) for key in kwargs):
            # The keys misbehave from here on, for the model's lookups in a
            # dictionary of its own and for the module's in the caller's.
            shown = dict(kwargs)
            model_kwargs = rebuild(kwargs)
            Armed.armed = True
            try:
                bound = ("result", model_binding(function, args, model_kwargs))
            except Exception as exc:  # a key's own exception is an outcome
                bound = ("error", exc)
            outcome = outcome_of(MODULE, function, args, kwargs, way=object_call)
            callers = 2
            Armed.armed = False
        else:
            outcome = outcome_of(MODULE, function, args, kwargs)
    finally:
        Armed.armed = False
        for key in colliding:
            key.armed = False
        restore(MODULE)
    unordered = MODULE.unordered
    nested = list(MODULE.nested)
    del MODULE.nested[:]
    if nested:
        raise Finding("a call from inside a collaborator: " + nested[0])
    kind, value = outcome
    if kind == "error" and isinstance(value, SystemError):
        raise Finding("%s raised SystemError: %s" % (function, value)) from value
    if STATS["threads"] > 1:
        return  # bystanders' calls may run the input's stand-ins at any time
    if kind == "error" and "entries" not in STATS["left_out"] and reaches_module(function, args, kwargs):
        # Exactly one entry, right below the caller's frame (outcome_of).
        names = [entry.name for entry in traceback.extract_tb(value.__traceback__)]
        if names[callers : callers + 1] != ["veltrane." + function]:
            raise Finding(
                "%s raised %r with the traceback entries %s%s"
                % (function, value, names, " (a namespace whose __builtins__ lookup raises)" * MODULE.raising_builtins)
            )
        entry = value.__traceback__
        for _ in range(callers):
            entry = entry.tb_next
        if MODULE.quiet_keys and entry.tb_frame.f_globals is not MODULE.ns:
            raise Finding(
                "%s raised %r with an entry whose globals are not the namespace, with %s"
                % (function, value, ", ".join(MODULE.changes) or "the bindings of load time")
            )
    module_compared = [key.counted for key in MODULE.late]
    if not rebound and kind == "result":
        # With the bindings of load time only results of these types exist.
        expected = str if function in ("display_time", "get_password_hash") else bytes
        hostile = any(isinstance(a, Hostile) for a in args + list(kwargs.values()))
        if not isinstance(value, expected) and not hostile:
            raise Finding("%s returned %r" % (function, value))
    if bound is not None and not rebound and not unordered:
        values = list(args) + list(shown.values())
        if not any(isinstance(v, (Hostile, Finalized)) for v in values):
            STATS["bound"] += 1
            check_binding(function, args, shown, outcome, bound)
    if unordered:
        return
    # The same input, built anew from the same choices, on the model.
    try:
        model_call = build(MODEL, Replay(recorder.choices))
        for key in MODEL.late:
            key.counted = 0
        model = outcome_of(MODEL, *model_call[:3])
    finally:
        restore(MODEL)
    STATS["compared"] += 1
    ours, theirs = summary(outcome), summary(model)
    # `shown`: the keywords as the call began; a key may have left them since.
    model_compared = [key.counted for key in MODEL.late]
    if ours == theirs and module_compared != model_compared and not exempt(function, args, shown, ours, theirs):
        raise Finding(
            "%s(*%s, **%s) with %s: a collaborator's dictionary key was compared %s times, by plain Python %s"
            % (
                function,
                [describe(a) for a in args],
                {k: describe(v) for k, v in shown.items()},
                ", ".join(MODULE.changes) or "the bindings of load time",
                module_compared,
                model_compared,
            )
        )
    if ours != theirs and not exempt(function, args, shown, ours, theirs):
        raise Finding(
            "%s(*%s, **%s) with %s: the module gives %r, plain Python %r"
            % (
                function,
                [describe(a) for a in args],
                {k: describe(v) for k, v in kwargs.items()},
                ", ".join(MODULE.changes) or "the bindings of load time",
                outcome[1],
                model[1],
            )
        )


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
        @settings(
            max_examples=batch, deadline=None, database=None, derandomize=False, suppress_health_check=list(HealthCheck)
        )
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
    start = time.monotonic()
    inputs = 0
    while True:
        batch_seed = rng.getrandbits(64)
        print(
            "fuzz: random batch seed %d (%d inputs before it, %.1fs)" % (batch_seed, inputs, time.monotonic() - start),
            flush=True,
        )
        batch_rng = random.Random(batch_seed)
        for _ in range(batch):
            run_one(RandomSource(batch_rng))
        inputs += batch
        if time.monotonic() - start >= seconds:
            break
    elapsed = time.monotonic() - start
    print(
        "fuzz: %d inputs in %.0fs (%.0f/s), %d compared with plain Python, %d with the binding model, no finding"
        % (inputs, elapsed, inputs / elapsed, STATS["compared"], STATS["bound"])
    )


# The bystanders' calls: (function, args, kwargs), ordinary ones and ones
# that fail on lines of their own.
BYSTANDER_CALLS = [
    ("display_time", (3661,), {}),
    ("display_time", (3661.5, None), {}),
    ("display_time", (), {"seconds": 90061, "granularity": 3}),
    ("display_time", ("x",), {}),
    ("get_password_hash", ("correct horse",), {}),
    ("get_password_hash", (None,), {}),
    ("gen_auth_token", ({"user": "ada"}, KEY, IV), {}),
    ("gen_auth_token", ({}, b"short", IV), {}),
    ("decrypt_auth_token", (TOKEN, KEY, IV), {}),
    ("decrypt_auth_token", (), {"data": b"x" * 15, "key": KEY, "iv": IV}),
]


def bystander(seed, stop, findings):
    rng = random.Random(seed)
    functions = dict(MODULE.saved)  # the functions themselves, whatever the namespace holds
    while not stop.is_set():
        name, args, kwargs = rng.choice(BYSTANDER_CALLS)
        try:
            functions[name](*args, **kwargs)
        except SystemError as exc:
            findings.append("bystander %s%r raised SystemError: %s" % (name, args, exc))
            return
        except Exception:  # an ordinary exception is an outcome
            pass


def with_bystanders(count, run):
    """Runs `run()` with `count` bystander threads calling the functions."""
    stop = threading.Event()
    findings = []
    threads = [threading.Thread(target=bystander, args=(seed, stop, findings), daemon=True) for seed in range(count)]
    for thread in threads:
        thread.start()
    try:
        run()
    finally:
        stop.set()
        for thread in threads:
            thread.join(60)
    if any(thread.is_alive() for thread in threads):
        raise Finding("a bystander thread hangs")
    if findings:
        raise Finding(findings[0])


def run_atheris(seconds, extra):
    import atheris

    def target(data):
        run_one(AtherisSource(data))

    argv = [sys.argv[0]] + list(extra)
    if (
        seconds
        and not any(arg.startswith("-max_total_time") for arg in argv)
        and not any(not arg.startswith("-") for arg in extra)
    ):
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
    parser.add_argument("--threads", type=int, default=1, help="threads calling at once (random engine)")
    parser.add_argument(
        "--leave-out",
        action="append",
        default=[],
        choices=["entries", "late-keys"],
        help="leave out the check of traceback entries, or the inputs with collaborator keys that match late, "
        "to look for other findings past a known one",
    )
    options, extra = parser.parse_known_args()
    if options.threads > 1 and options.engine != "random":
        parser.error("--threads needs --engine random")
    STATS["threads"] = options.threads
    STATS["left_out"] = tuple(options.leave_out)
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
        # A replay shows each input before it runs: the last one shown is
        # the one that crashed.
        STATS["show"] = True
        batch_rng = random.Random(options.seed)
        for number in range(2000):
            print("fuzz: input %d of the batch" % number, flush=True)
            run_one(RandomSource(batch_rng))
        print("fuzz: batch %d replayed, no finding" % options.seed)
    else:
        seed = options.seed if options.seed is not None else random.randrange(2**32)
        print("fuzz: seed %d" % seed, flush=True)
        if options.threads > 1:
            print("fuzz: %d bystander threads" % (options.threads - 1), flush=True)
            # No failing-watcher windows beside other threads: from 3.13 on
            # (with the GIL or without) the interpreter's own insert into a
            # dictionary runs the watcher between its resize check and its
            # write, and the unraisable hook's code lets another thread
            # clear the dictionary there; the insert then writes into the
            # interpreter's shared empty keys table. Plain Python does that
            # without this module.
            global FAILING_WATCHER
            FAILING_WATCHER = None
            with_bystanders(options.threads - 1, lambda: run_random(options.seconds, seed))
        else:
            (run_random if engine == "random" else run_hypothesis)(options.seconds, seed)


if __name__ == "__main__":
    main()
