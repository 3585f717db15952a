"""get_password_hash: SHA-256 of the password's UTF-8 bytes, in lowercase hex.

Expected digests come from hashlib, never from the module itself.
"""

import hashlib
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from crypto_support import (
    assert_module_entry,
    assert_same_error,
    module_entries,
    raised_by,
    restored_namespace,
)
from interpreter import ON_PYPY, PYPY_SINGLE_ARGUMENT_TEXTS

import veltrane

QUALNAME = "veltrane.get_password_hash"


@pytest.fixture
def namespace():
    with restored_namespace(veltrane) as ns:
        yield ns


class Text(str):
    pass


@pytest.mark.parametrize(
    "password",
    [
        "",
        "password",
        "correct horse battery staple",
        "\u00e9",  # é: the two bytes C3 A9
        "p\u00e4ssw\u00f6rd \u20ac \u65e5\u672c",  # two- and three-byte characters
        "\U0001d11e\U0001f600",  # astral characters: four bytes each
        "\x00nul inside\x00",
        "x" * 100000,
        Text("subclass of str"),
    ],
    ids=["empty", "ascii", "spaces", "e-acute", "bmp", "astral", "nul", "long", "str-subclass"],
)
def test_digest_matches_hashlib(password):
    result = veltrane.get_password_hash(password)
    assert type(result) is str
    assert result == hashlib.sha256(password.encode("utf-8")).hexdigest()


def test_e_acute_is_hashed_as_c3_a9():
    assert veltrane.get_password_hash("\u00e9") == hashlib.sha256(b"\xc3\xa9").hexdigest()
    assert veltrane.get_password_hash("") == ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")


@given(st.text(alphabet=st.characters().filter(lambda c: not "\ud800" <= c <= "\udfff")))
def test_any_text_matches_hashlib(password):
    assert veltrane.get_password_hash(password) == (hashlib.sha256(password.encode("utf-8")).hexdigest())


@pytest.mark.parametrize("password", ["\ud800", "ok \udfff", "\udc80\ud800"])
def test_lone_surrogate_fails_to_encode(password):
    with pytest.raises(UnicodeEncodeError) as info:
        veltrane.get_password_hash(password)
    assert_same_error(info.value, raised_by(lambda: bytearray(password, "utf-8")))
    assert_module_entry(info.value, QUALNAME)


@pytest.mark.parametrize(
    "password", [b"password", bytearray(b"password"), None, 5], ids=["bytes", "bytearray", "none", "int"]
)
def test_password_that_is_not_text_fails(password):
    with pytest.raises(TypeError) as info:
        veltrane.get_password_hash(password)
    # The host's own complaint about an encoding given without a text argument.
    assert_same_error(info.value, raised_by(lambda: bytearray(password, "utf-8")))
    assert_module_entry(info.value, QUALNAME)


# The host itself refuses these calls; math.sqrt is a built-in single-argument
# function of the same shape, so its texts show what the host says.
# On PyPy math.sqrt is no C function: PyPy's texts for one come from a table.
@pytest.mark.parametrize(
    "call, pypy_text",
    [
        (lambda f: f(), PYPY_SINGLE_ARGUMENT_TEXTS["count"].format(name="get_password_hash", given=0)),
        (lambda f: f("a", "b"), PYPY_SINGLE_ARGUMENT_TEXTS["count"].format(name="get_password_hash", given=2)),
        (lambda f: f(password="a"), PYPY_SINGLE_ARGUMENT_TEXTS["keyword"].format(name="get_password_hash")),
        (lambda f: f("a", password="b"), PYPY_SINGLE_ARGUMENT_TEXTS["keyword"].format(name="get_password_hash")),
        (lambda f: f(**{"x": "a"}), PYPY_SINGLE_ARGUMENT_TEXTS["keyword"].format(name="get_password_hash")),
    ],
    ids=["no-argument", "two-arguments", "keyword", "positional-and-keyword", "unpacked-keyword"],
)
def test_host_refuses_other_argument_shapes(call, pypy_text):
    reference = raised_by(lambda: call(math.sqrt))
    with pytest.raises(TypeError) as info:
        call(veltrane.get_password_hash)
    expected = str(reference).replace("math.", "veltrane.").replace("sqrt", "get_password_hash")
    if ON_PYPY:
        expected = pypy_text
    assert str(info.value) == expected
    assert module_entries(info.value, QUALNAME) == []


def test_empty_keyword_dictionary_is_accepted():
    assert veltrane.get_password_hash("a", **{}) == hashlib.sha256(b"a").hexdigest()


# ---------------------------------------------------------------------------
# Collaborators: `hashes` and `_backend`, fetched by name at every call.


class RecordingHashes:
    """Stands in for the `hashes` module, logging what the digest asks of it."""

    def __init__(self, real, log, fail_update=None):
        self.real = real
        self.log = log
        self.fail_update = fail_update

    def SHA256(self):
        algorithm = self.real.SHA256()
        self.log.append(("SHA256", algorithm))
        return algorithm

    def Hash(self, *args, **kwargs):
        self.log.append(("Hash", args, kwargs))
        return RecordingDigest(self.real.Hash(*args, **kwargs), self.log, self.fail_update)


class RecordingDigest:
    def __init__(self, real, log, fail_update):
        self.real = real
        self.log = log
        self.fail_update = fail_update

    def update(self, *args):
        self.log.append(("update",) + tuple((type(a), bytes(a)) for a in args))
        if self.fail_update is not None:
            raise self.fail_update
        return self.real.update(*args)

    def finalize(self, *args):
        self.log.append(("finalize",) + args)
        return self.real.finalize(*args)


def test_digest_calls_its_collaborators_as_documented(namespace):
    log = []
    namespace["hashes"] = RecordingHashes(namespace["hashes"], log)
    result = veltrane.get_password_hash("s\u00e9same")
    expected_bytes = "s\u00e9same".encode("utf-8")
    assert result == hashlib.sha256(expected_bytes).hexdigest()
    algorithm = log[0][1]
    assert log == [
        ("SHA256", algorithm),
        ("Hash", (algorithm,), {"backend": namespace["_backend"]}),
        ("update", (bytearray, expected_bytes)),
        ("finalize",),
    ]


def test_rebound_backend_is_used_at_the_next_call(namespace):
    log = []
    namespace["hashes"] = RecordingHashes(namespace["hashes"], log)
    backend = namespace["_backend"]
    veltrane.get_password_hash("a")
    namespace["_backend"] = None
    assert veltrane.get_password_hash("a") == hashlib.sha256(b"a").hexdigest()
    assert [entry[2] for entry in log if entry[0] == "Hash"] == [{"backend": backend}, {"backend": None}]


def test_missing_hashes_is_a_name_error(namespace):
    del namespace["hashes"]
    with pytest.raises(NameError) as info:
        veltrane.get_password_hash("a")
    assert str(info.value) == "name 'hashes' is not defined"
    assert_module_entry(info.value, QUALNAME)


def test_missing_backend_fails_after_the_algorithm_is_made(namespace):
    log = []
    namespace["hashes"] = RecordingHashes(namespace["hashes"], log)
    del namespace["_backend"]
    with pytest.raises(NameError) as info:
        veltrane.get_password_hash("a")
    assert str(info.value) == "name '_backend' is not defined"
    assert [entry[0] for entry in log] == ["SHA256"]
    assert_module_entry(info.value, QUALNAME)


def test_digest_facility_error_propagates_unchanged(namespace):
    error = RuntimeError("digest refused")
    namespace["hashes"] = RecordingHashes(namespace["hashes"], [], fail_update=error)
    with pytest.raises(RuntimeError) as info:
        veltrane.get_password_hash("a")
    assert info.value is error
    below = assert_module_entry(info.value, QUALNAME)
    # The stand-in's own frame sits below the module's entry.
    assert [frame.name for frame in below[1:]] == ["update"]
