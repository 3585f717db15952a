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


@pytest.mark.skipif(sys.version_info >= (3, 11),
                    reason="from 3.11 the interpreter never hands out a type tag twice")
@pytest.mark.skipif(not hasattr(sys, "_clear_type_cache"), reason="needs sys._clear_type_cache")
def test_a_reused_type_tag_does_not_bring_back_a_cached_method(run_python):
    process = run_python(REPRODUCE)
    last = process.stdout.splitlines()[-1:]
    if last and last[0].startswith("SKIP"):
        pytest.skip(last[0][5:])
    assert last == ["OK"], process.stdout + process.stderr
