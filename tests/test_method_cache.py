"""Methods the module finds on its collaborators' types are cached per call
site on (type, version tag). Before 3.11, sys._clear_type_cache() restarts
the interpreter's tag counter, so a tag can come back: on a type that was
changed since, or on a new type at a freed type's address. Such a tag must
not bring back the cached method."""

import sys

import pytest

REPRODUCE = r'''
import ctypes, gc, sys, veltrane

def tag(t):
    # tp_version_tag (the 49th pointer-sized field of PyTypeObject), 0 when invalid
    if sys.version_info < (3, 12) and not t.__flags__ & (1 << 19):
        return 0
    return ctypes.c_uint.from_address(id(t) + 48 * 8).value

def retag(t, wanted):
    """Clears the type cache and hands out tags until `t` gets `wanted`."""
    for n in range(wanted + 5):
        sys._clear_type_cache()
        for i in range(n):
            getattr(type("Fresh", (), {}), "probe", None)
        getattr(t, "probe", None)
        if tag(t) == wanted:
            return True
    return False

class Digest:
    __slots__ = ()
    result = None
    def update(self, data): pass
    def finalize(self): return Digest.result()

class Hashes:
    Hash = staticmethod(lambda *args, **kwargs: Digest())
    SHA256 = staticmethod(lambda: None)

vars(veltrane)["hashes"] = Hashes

# A bytes type: hex() is found on bytes, a method descriptor.
class Raw(bytes):
    __slots__ = ()
Digest.result = lambda: Raw(b"\x01" * 32)
sys._clear_type_cache()
assert veltrane.get_password_hash("x") == "01" * 32
address, cached = id(Raw), tag(Raw)

# Raw is freed; an unrelated type takes its address and its tag.
Digest.result = None
del Raw
gc.collect()
keep = []
for attempt in range(10000):
    Other = type("Other", (), {"__slots__": ()})
    if id(Other) == address:
        break
    keep.append(Other)
else:
    print("SKIP no type at the freed address")
    sys.exit(0)
if not retag(Other, cached):
    print("SKIP tag not handed out again")
    sys.exit(0)
Digest.result = Other
try:
    veltrane.get_password_hash("x")
except AttributeError as exc:
    assert "'Other' object has no attribute 'hex'" in str(exc), exc
else:
    raise AssertionError("a method of bytes was called on an Other object")
print("OK")
'''


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="from 3.11 the interpreter never hands out a type tag twice")
@pytest.mark.skipif(not hasattr(sys, "_clear_type_cache"), reason="needs sys._clear_type_cache")
def test_a_reused_type_tag_does_not_bring_back_a_cached_method(run_python):
    process = run_python(REPRODUCE)
    last = process.stdout.splitlines()[-1:]
    if last and last[0].startswith("SKIP"):
        pytest.skip(last[0][5:])
    assert last == ["OK"], process.stdout + process.stderr


# A class may hold another type's method descriptor under the name of a
# method the module calls. The module's call must raise what the same method
# call in Python raises, and the descriptor's C function must never run on an
# object of the wrong layout (a crash or garbage otherwise). Each case runs in
# a child process, so that a crash is a failure rather than the end of the
# run. `CASE` names the method; the child builds collaborators whose class
# holds the foreign descriptor there, makes the call twice (the second time
# through any cached lookup) and compares with the plain Python call.
FOREIGN_DESCRIPTOR = r'''
import sys, types, veltrane

case = sys.argv[1]
KEY, IV = b"k" * 16, b"i" * 16

class Hostile:
    # Slots, so that a foreign C function that writes into the object's
    # first field (say list.append into ob_item) would corrupt memory.
    __slots__ = ("a", "b")

def holder(**methods):
    return type("Holder", (Hostile,), dict(methods, __slots__=()))()

def cipher_with(**context_methods):
    context = holder(**context_methods) if context_methods else None
    def make(*args, **kwargs):
        methods = {"encryptor": lambda self: context, "decryptor": lambda self: context}
        methods.update(cipher_methods)
        return holder(**methods)
    return make

cipher_methods = {}
if case == "rstrip":
    target = holder(rstrip=tuple.count)
    veltrane.intervals = ((target, 1),)
    call = lambda: veltrane.display_time(1)
    expected = lambda: target.rstrip("s")
elif case in ("update with a dictionary", "update shadowed"):
    # Instances with a dictionary: the lookup does not bind the descriptor,
    # so the argument's error comes first; an instance attribute of the
    # same name wins over it.
    class Digest:
        update = dict.get
        def finalize(self):
            return b"\0" * 32
    digest = Digest()
    if case == "update shadowed":
        digest.update = lambda data: None
    veltrane.hashes = types.SimpleNamespace(Hash=lambda *a, **k: digest, SHA256=lambda: None)
    call = lambda: veltrane.get_password_hash("\udc1c" if case != "update shadowed" else "x")
    expected = (lambda: digest.update(bytearray("\udc1c", "utf-8"))) if case != "update shadowed" else (
        lambda: (digest.update(bytearray(b"x")), "00" * 32)[1])
elif case in ("update", "finalize", "hex"):
    raw = holder(hex=list.copy) if case == "hex" else b"\0" * 32
    methods = {"update": lambda self, data: None, "finalize": lambda self: raw}
    if case != "hex":
        methods[case] = list.append if case == "update" else list.copy
    digest = holder(**methods)
    veltrane.hashes = types.SimpleNamespace(Hash=lambda *a, **k: digest, SHA256=lambda: None)
    call = lambda: veltrane.get_password_hash("x")
    expected = {"update": lambda: digest.update(bytearray(b"x")),
                "finalize": lambda: digest.finalize(),
                "hex": lambda: raw.hex()}[case]
elif case in ("encryptor", "decryptor"):
    cipher_methods[case] = list.copy
    veltrane.Cipher = cipher_with()
    cipher = veltrane.Cipher()
    function = veltrane.gen_auth_token if case == "encryptor" else veltrane.decrypt_auth_token
    call = lambda: function({} if case == "encryptor" else b"", KEY, IV)
    # The method call syntax, as the module's call: 3.7 words the error of
    # getattr() and of a method call differently.
    expected = (lambda: cipher.encryptor()) if case == "encryptor" else (
        lambda: cipher.decryptor())
elif case in ("context update", "context finalize"):
    name = case.split()[1]
    context_methods = {"update": lambda self, data: b"", "finalize": lambda self: b""}
    context_methods[name] = list.append if name == "update" else list.copy
    veltrane.Cipher = cipher_with(**context_methods)
    context = veltrane.Cipher().decryptor()
    call = lambda: veltrane.decrypt_auth_token(b"", KEY, IV)
    expected = lambda: context.update(b"") if name == "update" else context.finalize()
elif case == "encode":
    class Text(str):
        __slots__ = ()
        encode = list.append
    veltrane.json = types.SimpleNamespace(dumps=lambda data, ensure_ascii: Text("{}"))
    call = lambda: veltrane.gen_auth_token({}, KEY, IV)
    expected = lambda: Text("{}").encode("utf8")

def outcome(f):
    try:
        return ("returned", f())
    except Exception as exc:
        return (type(exc), str(exc))

want = outcome(expected)
assert want[0] in (TypeError, UnicodeEncodeError, "returned"), want
for attempt in range(2):
    got = outcome(call)
    assert got == want, (attempt, got, want)
print("OK", want[1])
'''


@pytest.mark.parametrize(
    "case",
    [
        "rstrip",
        "update",
        "finalize",
        "hex",
        "encryptor",
        "decryptor",
        "context update",
        "context finalize",
        "encode",
        "update with a dictionary",
        "update shadowed",
    ],
)
def test_a_foreign_method_descriptor_is_not_called_directly(case, run_python):
    process = run_python(FOREIGN_DESCRIPTOR, case, flags=("-W", "ignore"))
    assert process.stdout.startswith("OK "), process.stdout


def test_a_callable_that_unbinds_itself_while_loading(run_python):
    # default_backend is a bound method made afresh for the import (through
    # the module's __getattr__), so the namespace holds the only reference
    # to it and to its object, and its call removes it from the namespace:
    # the callable must stay alive until it returns.
    run_python(
        r'''
import gc, sys
import cryptography.hazmat.backends as backends

real = backends.default_backend
seen = []

class Factory:
    def make(self):
        namespace = sys.modules["veltrane"].__dict__
        del namespace["default_backend"]
        gc.collect()
        seen.append(self.marker * 1)
        return real()

def module_getattr(name):
    if name == "default_backend":
        factory = Factory()
        factory.marker = "x" * 50
        return factory.make
    raise AttributeError(name)

del backends.default_backend
backends.__getattr__ = module_getattr
import veltrane
assert seen == ["x" * 50], seen
assert veltrane._backend is not None
assert "default_backend" not in vars(veltrane)
assert veltrane.get_password_hash("") == (
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
print("OK")
''',
        flags=("-W", "ignore"),
    )


def test_a_factory_that_frees_itself_while_loading(run_python):
    # An lru_cache wrapper that the namespace alone holds once its call has
    # removed it from `backends`; the call then removes it from the
    # namespace too, while the wrapper's C code is still running.
    process = run_python(
        r'''
import functools, gc, sys
import cryptography.hazmat.backends as backends

real = backends.default_backend

def make():
    del sys.modules["veltrane"].__dict__["default_backend"]
    del backends.default_backend
    gc.collect()
    return real()

backends.default_backend = functools.lru_cache(maxsize=None)(make)
import veltrane
assert "default_backend" not in vars(veltrane)
assert len(veltrane.get_password_hash("x")) == 64
print("OK")
''',
        flags=("-W", "ignore"),
    )
    assert process.stdout == "OK\n"


class Picked(Exception):
    """Raised by a stand-in method to say which one the call found."""


@pytest.mark.skipif(not hasattr(sys, "_clear_type_cache"), reason="needs sys._clear_type_cache")
@pytest.mark.parametrize("function, method", [("gen_auth_token", "encryptor"), ("decrypt_auth_token", "decryptor")])
def test_a_method_lookup_that_changes_the_class(function, method, namespace):
    # The cipher's class inherits the method; a key of a class between the
    # two that collides with the method's name runs its __eq__ during the
    # lookup, and gives the cipher's own class a method of that name. The
    # class's own method wins from then on, also after the interpreter's
    # type cache is cleared.
    def picks(tag):
        def stand_in(self):
            raise Picked(tag)

        return stand_in

    class Colliding(str):
        armed = False

        def __hash__(self):
            return hash(method)

        def __eq__(self, other):
            if Colliding.armed:
                Colliding.armed = False
                setattr(Cipher, method, picks("own"))
            return False

    Base = type("Base", (), {"__slots__": (), method: picks("inherited")})
    Middle = type("Middle", (Base,), {"__slots__": (), Colliding("zzz"): 1})
    Cipher = type("Cipher", (Middle,), {"__slots__": ()})
    cipher = Cipher()
    namespace["Cipher"] = lambda *args, **kwargs: cipher
    call = namespace[function].__call__

    def picked():
        try:
            call({} if function == "gen_auth_token" else b"", b"k" * 16, b"v" * 16)
        except Picked as exc:
            return exc.args[0]
        raise AssertionError("no stand-in was called")

    sys._clear_type_cache()
    Colliding.armed = True
    picked()  # the lookup that changes the class; what it gives is the interpreter's
    assert method in vars(Cipher)
    picked()
    sys._clear_type_cache()
    assert [picked(), picked()] == ["own", "own"]
