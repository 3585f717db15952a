"""Module-level names are looked up when a function runs: in the namespace as
it is at that moment, then in the interpreter's builtins module."""

import builtins
import sys
import threading
import types

import pytest

from interpreter import FREE_THREADED, cpython_only, import_testcapi

import veltrane
from veltrane import display_time

HOURS = (("hours", 3600),)
MINUTES = [("minutes", 60)]
NOT_DEFINED = "name 'intervals' is not defined"


def assert_not_defined():
    with pytest.raises(NameError) as info:
        display_time(7200)
    assert type(info.value) is NameError
    assert str(info.value) == NOT_DEFINED
    # The failed lookup in builtins is replaced, not chained.
    assert info.value.__context__ is None
    assert info.value.__cause__ is None


def test_rebinding_takes_effect_at_the_next_call(namespace):
    assert display_time(7200) == "2 hours"
    veltrane.intervals = MINUTES
    assert display_time(7200) == "120 minutes"
    namespace["intervals"] = HOURS
    assert display_time(7200) == "2 hours"
    veltrane.unrelated = 1
    assert display_time(7200) == "2 hours"
    # The table is read afresh at every call, not only when rebound.
    veltrane.intervals = MINUTES
    assert display_time(60) == "1 minute"
    MINUTES.insert(0, ("hours", 3600))
    try:
        assert display_time(3660) == "1 hour, 1 minute"
    finally:
        del MINUTES[0]


def test_an_equal_table_is_not_assumed(namespace):
    # A table equal to the original in every pair but one count.
    veltrane.intervals = tuple(veltrane.intervals[:4]) + (("seconds", 2),)
    assert display_time(3661) == "1 hour, 1 minute"
    assert display_time(3600 + 60 + 4, 3) == "1 hour, 1 minute, 2 seconds"
    veltrane.intervals = list(veltrane.intervals)
    assert display_time(3600 + 60 + 4, 3) == "1 hour, 1 minute, 2 seconds"


def test_deleted_name(namespace):
    assert display_time(60) == "1 minute"
    del veltrane.intervals
    assert_not_defined()
    assert_not_defined()
    veltrane.intervals = HOURS
    assert display_time(7200) == "2 hours"


def test_builtins_fallback(namespace, builtins_namespace):
    assert display_time(60) == "1 minute"
    del veltrane.intervals
    builtins.intervals = HOURS
    assert display_time(7200) == "2 hours"
    # The namespace has not changed since the last lookup: builtins is
    # still consulted at every call.
    builtins.intervals = MINUTES
    assert display_time(7200) == "120 minutes"
    del builtins.intervals
    assert_not_defined()
    builtins.intervals = HOURS
    assert display_time(7200) == "2 hours"
    # A namespace binding hides the builtins one.
    veltrane.intervals = MINUTES
    assert display_time(7200) == "120 minutes"


DELETED = object()


@pytest.mark.parametrize(
    "replacement",
    [
        {"intervals": HOURS},
        types.SimpleNamespace(intervals=HOURS),
        types.ModuleType("builtins"),
        None,
        DELETED,
    ],
    ids=["dict", "object", "module", "none", "deleted"],
)
def test_namespace_builtins_entry_is_ignored(namespace, builtins_namespace, replacement):
    if isinstance(replacement, types.ModuleType):
        replacement.intervals = HOURS
    if replacement is DELETED:
        del veltrane.__builtins__
    else:
        veltrane.__builtins__ = replacement
    del veltrane.intervals
    assert_not_defined()
    builtins.intervals = MINUTES
    assert display_time(7200) == "120 minutes"


class Boom(Exception):
    pass


class CollidingKey:
    """A namespace key that looks like `intervals` to the dictionary until
    compared, and then fails."""

    def __hash__(self):
        return hash("intervals")

    def __eq__(self, other):
        raise Boom


def test_failing_namespace_lookup_propagates(namespace, builtins_namespace):
    del veltrane.intervals
    builtins.intervals = HOURS
    key = CollidingKey()
    namespace[key] = None
    try:
        # Not a missing name: builtins is not consulted.
        for _ in range(2):
            with pytest.raises(Boom):
                display_time(7200)
    finally:
        del namespace[key]
    assert display_time(7200) == "2 hours"


@cpython_only("finalizers")
def test_release_of_a_dropped_table_may_call_back(namespace):
    # The last reference to a table may be the lookup's own; releasing it
    # can run host code that calls the module again.
    log = []

    class Table(list):
        def __del__(self):
            log.append(display_time(60))

    veltrane.intervals = Table([("minutes", 60)])
    assert display_time(120) == "2 minutes"
    veltrane.intervals = HOURS
    assert display_time(7200) == "2 hours"
    assert log == [""]
    assert display_time(7200) == "2 hours"


class SlowCount(int):
    """A unit count whose floor division runs Python code, so that other
    threads can run in the middle of a call."""

    def __rfloordiv__(self, seconds):
        return seconds // int(self)


def test_calls_interleaved_with_rebinding(namespace):
    stop = threading.Event()
    results = []

    def rebind():
        flip = False
        while not stop.is_set():
            # New table objects each time, so the old ones are released.
            if flip:
                veltrane.intervals = (("".join(["hours"]), SlowCount(3600)),)
            else:
                veltrane.intervals = [("".join(["minutes"]), SlowCount(60))]
            flip = not flip

    def call():
        results.extend(display_time(7200) for _ in range(3000))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    rebinder = threading.Thread(target=rebind)
    callers = [threading.Thread(target=call) for _ in range(3)]
    try:
        rebinder.start()
        for thread in callers:
            thread.start()
        for thread in callers:
            thread.join()
    finally:
        stop.set()
        rebinder.join()
        sys.setswitchinterval(interval)
    assert len(results) == 9000
    assert set(results) <= {"2 hours", "120 minutes"}


# Every way host code can change a dictionary that the lookup caches read:
# each takes the namespace, or the `json` module's dictionary, from the
# binding that `name` has to `value`. The change must be seen at the next
# call, however it was made.
CHANGES = {
    "setattr": "setattr(owner, name, value)",
    "item": "vars(owner)[name] = value",
    "update": "vars(owner).update({name: value})",
    "setdefault": "vars(owner).pop(name); vars(owner).setdefault(name, value)",
    "clear": "saved = dict(vars(owner)); vars(owner).clear(); vars(owner).update(saved); vars(owner)[name] = value",
    "or": "d = vars(owner); d |= {name: value}",
    "delete": "delattr(owner, name); vars(owner)[name] = value",
}
CHANGE_SCRIPT = r'''
import json, sys, veltrane

def change(how, owner, name, value):
    exec(how, {"owner": owner, "name": name, "value": value})

def check(how):
    if "|=" in how and sys.version_info < (3, 9):
        return
    assert veltrane.display_time(7200) == "2 hours"
    change(how, veltrane, "intervals", (("minutes", 60),))
    assert veltrane.display_time(7200) == "120 minutes"
    change(how, veltrane, "intervals", (("hours", 3600),))
    assert veltrane.display_time(7200) == "2 hours"
    # A plain module's attribute, read through its own cache.
    key, iv = b"k" * 16, b"i" * 16
    real = json.dumps
    token = veltrane.gen_auth_token({"a": 1}, key, iv)
    change(how, json, "dumps", lambda data, ensure_ascii: real({"b": 2}))
    assert veltrane.decrypt_auth_token(
        veltrane.gen_auth_token({"a": 1}, key, iv), key, iv).startswith(b'{"b": 2}')
    change(how, json, "dumps", real)
    assert veltrane.gen_auth_token({"a": 1}, key, iv) == token
'''


@pytest.mark.parametrize("how", sorted(CHANGES))
def test_every_kind_of_change_is_seen(how, namespace):
    import json

    real = json.dumps
    code = {}
    exec(CHANGE_SCRIPT, code)
    try:
        code["check"](CHANGES[how])
    finally:
        json.dumps = real


@pytest.mark.parametrize("kept", [False, True], ids=["dropped", "kept"])
def test_each_collaborator_dictionary_is_stamped_alone(kept, namespace):
    # Stand-in `json` modules one after another, more of them than the
    # module keeps change stamps for at once. Dropped, each one's dictionary
    # gives its stamp back, and the next ones may come at its address; kept,
    # the later ones find none free and are looked up at every use. Either
    # way every change is seen at the next call.
    key, iv = b"k" * 16, b"i" * 16

    def sealed():
        return veltrane.decrypt_auth_token(veltrane.gen_auth_token({}, key, iv), key, iv).rstrip()

    def dumps(text):
        return lambda data, ensure_ascii: '"%s"' % text

    alive = []
    for i in range(100):
        stand_in = types.ModuleType("json")
        stand_in.dumps = dumps(i)
        namespace["json"] = stand_in
        assert sealed() == b'"%d"' % i
        stand_in.dumps = dumps("%d again" % i)
        assert sealed() == b'"%d again"' % i
        if kept:
            alive.append(stand_in)
    for i, stand_in in enumerate(alive):
        namespace["json"] = stand_in
        assert sealed() == b'"%d again"' % i
        stand_in.dumps = dumps("%d last" % i)
        assert sealed() == b'"%d last"' % i


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers arrived in 3.12")
def test_without_a_free_dict_watcher(run_python):
    # Every watcher id taken before the module loads: it caches nothing and
    # still sees every change.
    testcapi = import_testcapi()
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("this _testcapi cannot take watcher ids")
    run_python(
        CHANGE_SCRIPT
        + r'''
import _testcapi
taken = 0
while True:
    try:
        _testcapi.add_dict_watcher(0)
    except RuntimeError as exc:
        assert "no more dict watcher IDs" in str(exc), exc
        break
    taken += 1
assert taken > 0
'''.replace("import json, sys, veltrane", "import json, sys")
        + r'''
import veltrane
for how in %r:
    check(how)
print("OK", taken)
'''
        % (sorted(CHANGES.values()),),
        flags=("-W", "ignore"),
    )


def test_builtins_module_getattr_is_consulted(namespace, builtins_namespace):
    # The fallback is an attribute lookup on the builtins module, so a
    # module-level __getattr__ there answers a name missing from both
    # dictionaries (plain Python's name lookup would raise NameError).
    del veltrane.intervals
    asked = []

    def module_getattr(name):
        asked.append(name)
        if name == "intervals":
            return HOURS
        raise AttributeError(name)

    builtins.__getattr__ = module_getattr
    assert display_time(7200) == "2 hours"
    assert display_time(7200) == "2 hours"
    assert asked == ["intervals", "intervals"]
    with pytest.raises(NameError):
        eval("intervals", {})
    # Its AttributeError becomes the NameError, as a missing attribute's does.
    builtins.__getattr__ = lambda name: (_ for _ in ()).throw(AttributeError(name))
    assert_not_defined()


def changing_key_type():
    """A str subclass whose equality can be switched off: a dictionary that
    holds one answers a lookup differently without being changed."""

    class Key(str):
        live = True
        __hash__ = str.__hash__

        def __eq__(self, other):
            return Key.live and str.__eq__(self, other)

    return Key


def test_namespace_key_whose_equality_changes(namespace):
    Key = changing_key_type()
    del namespace["intervals"]
    namespace[Key("intervals")] = (("minutes", 60),)
    try:
        for _ in range(2):
            Key.live = True
            assert display_time(7200) == "120 minutes"
            Key.live = False
            # What Python's own lookup gives at this moment.
            with pytest.raises(NameError):
                eval("intervals", namespace)
            assert_not_defined()
    finally:
        Key.live = True


def test_module_attribute_key_whose_equality_changes(namespace, raised):
    from cryptography.hazmat.primitives import hashes

    Key = changing_key_type()
    fake = types.ModuleType("fake_hashes")
    fake.Hash = hashes.Hash
    vars(fake)[Key("SHA256")] = hashes.SHA256
    veltrane.hashes = fake
    expected = veltrane.get_password_hash("x")
    try:
        for _ in range(2):
            Key.live = True
            assert veltrane.get_password_hash("x") == expected
            Key.live = False
            exc = raised(veltrane.get_password_hash, "x")
            python = raised(getattr, fake, "SHA256")
            assert (type(exc), str(exc)) == (type(python), str(python))
    finally:
        Key.live = True


def test_a_dictionary_of_exact_text_keys_again_is_cached_again(namespace):
    # Once the odd key is gone, the namespace is cached again and changes are
    # still seen at the next call.
    Key = changing_key_type()
    namespace[Key("unrelated")] = 1
    assert display_time(7200) == "2 hours"
    del namespace["unrelated"]
    assert display_time(7200) == "2 hours"
    veltrane.intervals = MINUTES
    assert display_time(7200) == "120 minutes"


class ModuleWithGetattr(types.ModuleType):
    """A module subclass like the one `cryptography` puts in place of its
    `algorithms` and `modes` modules: names missing from its dictionary are
    fetched from another object by a `__getattr__`, which logs them."""

    def __getattr__(self, name):
        vars(self)["asked"].append(name)
        return getattr(vars(self)["inner"], name)


# Each change to a module subclass, or to its class, that alters what
# `algorithms.AES` gives: the statement (run with `owner`, the module, `cls`,
# its class, and `aes(tag)`, a stand-in AES that logs `tag` when called) and
# the tag of the AES that a lookup finds afterwards.
SUBCLASS_CHANGES = {
    "setattr": ("owner.AES = aes('set')", "set"),
    "dictionary": ("vars(owner)['AES'] = aes('set')", "set"),
    "delete": ("del owner.AES", "inner"),  # now answered by __getattr__
    "key that is not text": ("vars(owner)[1] = 1; owner.AES = aes('set')", "set"),
    "class attribute": ("cls.AES = property(lambda self: aes('class'))", "class"),
    "plain class attribute": ("cls.AES = aes('class')", "dict"),  # the dictionary wins
    "base class": (
        "cls.__bases__ = (type('Base', (types.ModuleType,), {'AES': property(lambda self: aes('base'))}),)",
        "base",
    ),
    "__getattribute__": (
        "cls.__getattribute__ = lambda self, name: aes('getattribute') "
        "if name == 'AES' else types.ModuleType.__getattribute__(self, name)",
        "getattribute",
    ),
    "__class__": ("owner.__class__ = type('Other', (cls,), {'AES': property(lambda self: aes('other'))})", "other"),
}


@pytest.mark.parametrize("how", sorted(SUBCLASS_CHANGES))
def test_attribute_of_a_module_subclass_follows_every_change(how, namespace):
    # The attribute lookups of a module subclass are cached as a plain
    # module's are, on its dictionary and its class: a change to either is
    # seen at the next call.
    from cryptography.hazmat.primitives.ciphers import algorithms

    used = []

    def aes(tag):
        def stand_in(key):
            used.append(tag)
            return algorithms.AES(key)

        return stand_in

    cls = type("Wrapper", (ModuleWithGetattr,), {})
    owner = cls("algorithms")
    asked = []
    vars(owner).update(inner=types.SimpleNamespace(AES=aes("inner")), asked=asked, AES=aes("dict"))
    veltrane.algorithms = owner
    key, iv = b"k" * 16, b"i" * 16
    token = veltrane.gen_auth_token({"a": 1}, key, iv)
    assert veltrane.decrypt_auth_token(token, key, iv).startswith(b'{"a": 1}')
    statement, tag = SUBCLASS_CHANGES[how]
    exec(statement, {"owner": owner, "cls": cls, "aes": aes, "types": types})
    assert veltrane.gen_auth_token({"a": 1}, key, iv) == token
    assert veltrane.decrypt_auth_token(token, key, iv).startswith(b'{"a": 1}')
    assert used == ["dict", "dict", tag, tag]
    assert asked == (["AES", "AES"] if tag == "inner" else [])


# A collaborator that is a module object without a dictionary: made by
# ModuleType.__new__ alone, its dictionary is missing up to 3.10. Each row:
# the name bound to it, a call that looks an attribute up on it, and that
# attribute.
DICTIONARY_LESS = [
    ("json", "gen_auth_token", "dumps"),
    ("hashes", "get_password_hash", "Hash"),
    ("algorithms", "gen_auth_token", "AES"),
    ("modes", "decrypt_auth_token", "CBC"),
]


@pytest.mark.parametrize("name, function, attribute", DICTIONARY_LESS)
def test_a_collaborator_module_without_a_dictionary(name, function, attribute, run_python):
    # In a child process: before the fix this crashed the interpreter.
    run_python(
        '''
import traceback, types, veltrane
name, function, attribute = %r, %r, %r
call = getattr(veltrane, function)
args = {"get_password_hash": ("x",), "gen_auth_token": ({}, b"k" * 16, b"v" * 16),
        "decrypt_auth_token": (b"", b"k" * 16, b"v" * 16)}[function]
call(*args)  # the attribute caches of the call are filled
bare = types.ModuleType.__new__(types.ModuleType)
try:
    getattr(bare, attribute)
except AttributeError as exc:
    expected = str(exc)
setattr(veltrane, name, bare)
for attempt in range(2):
    try:
        call(*args)
    except AttributeError as exc:
        assert str(exc) == expected, (str(exc), expected)
        names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        assert names.count("veltrane." + function) == 1, names
    else:
        raise AssertionError("no AttributeError")
'''
        % (name, function, attribute)
    )


class Picked(Exception):
    """Raised by a stand-in to say which of two candidates a lookup took."""


def _raises(tag):
    def stand_in(*args, **kwargs):
        raise Picked(tag)

    return stand_in


def _picked(call):
    try:
        call()
    except Picked as exc:
        return exc.args[0]
    raise AssertionError("no stand-in was called")


@pytest.mark.skipif(not hasattr(sys, "_clear_type_cache"), reason="needs sys._clear_type_cache")
def test_a_class_lookup_that_changes_the_class(namespace):
    # A key of a base class's dictionary that collides with "AES" runs its
    # __eq__ during the class lookup, and that makes AES a data descriptor
    # of the class. A data descriptor on the class wins over the instance
    # dictionary: once the class has changed, every later call must get
    # the descriptor, also after the interpreter's type cache is cleared.
    class Colliding(str):
        armed = False

        def __hash__(self):
            return hash("AES")

        def __eq__(self, other):
            if Colliding.armed:
                Colliding.armed = False
                Sub.AES = property(lambda self: _raises("descriptor"))
            return False

    Base = type("Base", (types.ModuleType,), {Colliding("zzz"): 1})

    class Sub(Base):
        pass

    owner = Sub("algorithms")
    owner.AES = _raises("dictionary")
    veltrane.algorithms = owner

    def call():
        return _picked(lambda: veltrane.gen_auth_token({}, b"k" * 16, b"v" * 16))

    sys._clear_type_cache()
    Colliding.armed = True
    call()  # the lookup that changes the class; what it gives is the interpreter's
    assert isinstance(vars(Sub)["AES"], property)
    call()
    sys._clear_type_cache()
    assert [call(), call()] == ["descriptor", "descriptor"]


def late_key_type(name, raises_first=False):
    """A str subclass spelling something else that hashes like `name` and
    compares equal to it from its second comparison on (the first one
    raises instead, with `raises_first`); it counts its comparisons."""

    class Late(str):
        compared = 0

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            Late.compared += 1
            if Late.compared == 1:
                if raises_first:
                    raise RuntimeError("first comparison")
                return False
            return other == name

        __ne__ = None

    return Late


def outcome(function, *args):
    try:
        return function(*args)
    except Exception as exc:  # the exception is the outcome
        return exc


def test_a_module_attribute_is_looked_up_once(namespace, raised):
    # A dictionary that cannot be cached is searched once, by getattr's own
    # lookup: Python's answer, after as many comparisons as Python makes
    # (one, unless the probe passes the key twice).
    def fake():
        Late = late_key_type("Hash")
        module = types.ModuleType("fake_hashes")
        vars(module)[Late("zzz")] = "found on the second comparison"
        return module, Late

    module, Late = fake()
    python = outcome(getattr, module, "Hash")
    compared = Late.compared
    module, Late = fake()
    veltrane.hashes = module
    exc = raised(veltrane.get_password_hash, "x")
    assert Late.compared == compared
    if isinstance(python, AttributeError):
        assert (type(exc), str(exc)) == (AttributeError, str(python))


@pytest.mark.parametrize("raises_first", [False, True], ids=["then-getattr", "lookup-raises"])
def test_a_builtins_attribute_is_looked_up_once(raises_first, namespace, builtins_namespace):
    # The fallback is one attribute access on the builtins module: its
    # dictionary is searched once, then its __getattr__ asked; a lookup that
    # raises fails the attribute access (3.7's takes it for a missing name),
    # and a failed access becomes the NameError.
    Late = late_key_type("intervals", raises_first)
    del veltrane.intervals
    key = Late("zzz")
    builtins_namespace[key] = HOURS
    builtins.__getattr__ = lambda name: MINUTES if name == "intervals" else None
    try:
        python = outcome(getattr, builtins, "intervals")
        compared, Late.compared = Late.compared, 0
        if isinstance(python, Exception):
            assert raises_first
            assert_not_defined()
        else:
            # MINUTES, unless the probe passes the key twice.
            assert python in (HOURS, MINUTES)
            assert display_time(7200) == ("2 hours" if python is HOURS else "120 minutes")
        assert Late.compared == compared
    finally:
        del builtins_namespace[key]  # found by identity: nothing is compared


# Host code run inside a dict watcher's window (the watchers are called
# before the change is applied): a watcher that fails, whose
# sys.unraisablehook calls the module while the old value is still there.
WINDOW_SCRIPT = r"""
import sys, types, _testcapi
setup = sys.argv[1]
if setup == "later-watcher":
    # Every free watcher id taken before the module loads (how many there
    # are differs between versions: 3.15 keeps three for itself), the
    # highest by the failing watcher, and the lowest freed again for the
    # module: the failing one is called after the module's.
    ids = []
    while True:
        try:
            ids.append(_testcapi.add_dict_watcher(0))
        except RuntimeError:
            break
    assert len(ids) >= 2, ids
    _testcapi.clear_dict_watcher(ids[-1])
    failing = _testcapi.add_dict_watcher(1)
    assert failing == ids[-1], (failing, ids)
    _testcapi.clear_dict_watcher(ids[0])
import veltrane
from cryptography.hazmat.primitives import hashes
SHA512 = hashes.SHA512
if setup != "later-watcher":
    failing = _testcapi.add_dict_watcher(1)
if setup != "first-use":
    veltrane.display_time(93600)
    veltrane.get_password_hash("x")
seen = []

def hook(unraisable):
    seen.append((veltrane.display_time(7200), veltrane.get_password_hash("x")))

if setup == "module-first-use":
    # A collaborator module that no call has used yet.
    veltrane.hashes = types.ModuleType("stand_in")
    veltrane.hashes.Hash, veltrane.hashes.SHA256 = hashes.Hash, hashes.SHA256
    hashes = veltrane.hashes
if setup.startswith("module-"):
    watched = vars(hashes)
else:
    watched = vars(veltrane)
_testcapi.watch_dict(failing, watched)
sys.unraisablehook = hook
if setup.startswith("module-"):
    hashes.SHA256 = SHA512
else:
    veltrane.intervals = (("hours", 3600),)
sys.unraisablehook = sys.__unraisablehook__
_testcapi.unwatch_dict(failing, watched)
assert seen, "the hook did not run"
if setup.startswith("module-"):
    got = veltrane.get_password_hash("x")
    veltrane.hashes = types.SimpleNamespace(Hash=hashes.Hash, SHA256=SHA512)
    assert got == veltrane.get_password_hash("x"), got
else:
    for _ in range(2):
        assert veltrane.display_time(93600) == "26 hours", veltrane.display_time(93600)
print("OK")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers arrived in 3.12")
@pytest.mark.parametrize("setup", ["filled", "first-use", "later-watcher", "module-attribute", "module-first-use"])
def test_host_code_inside_a_watchers_window(setup, run_python):
    # A rebinding takes effect at the next use after the change, whatever
    # ran while the change was under way.
    testcapi = import_testcapi()
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("this _testcapi cannot take watcher ids")
    if setup == "module-first-use" and FREE_THREADED:
        # There a module's dictionary is watched from its first cache fill,
        # not from when a watched dictionary is given it: the watcher cannot
        # lock a second dictionary inside the interpreter's lock of the first.
        pytest.skip("a free-threaded build watches a collaborator module's dictionary from its first use")
    run_python(WINDOW_SCRIPT, setup, flags=("-W", "ignore"))
