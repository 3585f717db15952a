"""gen_auth_token and decrypt_auth_token: space-padded UTF-8 JSON under AES-CBC.

Tokens are checked against the openssl command line, the published NIST
SP 800-38A CBC vectors and the cipher facility called directly; the padded
plaintext is built here from json.dumps.
"""

import json
import os
import shutil
import subprocess
import types

import pytest
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from hypothesis import given
from hypothesis import strategies as st

from crypto_support import (
    IV,
    KEYS,
    SP800_38A_CBC,
    SP800_38A_IV,
    SP800_38A_PLAINTEXT,
    assert_module_entry,
    assert_same_error,
    collaborator_frames,
    entry_line,
    frames,
    raised_by,
    restored_namespace,
)
from interpreter import ON_PYPY, pypy_refuses_keyword

import veltrane

GEN = "veltrane.gen_auth_token"
DECRYPT = "veltrane.decrypt_auth_token"
KEY = KEYS[128]
BAD_KEY = b"12345"
UNSERIALISABLE = {"roles": {"admin"}}  # a set has no JSON form
OPAQUE = object()


@pytest.fixture
def namespace():
    with restored_namespace(veltrane) as ns:
        yield ns


def plaintext_of(record):
    """The JSON text of `record` as UTF-8, padded with 1 to 64 spaces."""
    text = json.dumps(record, ensure_ascii=False).encode("utf-8")
    return text + b" " * (64 - len(text) % 64)


def reference_encrypt(plaintext, key, iv):
    context = Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend()).encryptor()
    return context.update(plaintext) + context.finalize()


needs_openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl command not found")


def openssl(plaintext_or_token, key, iv, decrypt=False):
    command = ["openssl", "enc", "-aes-%d-cbc" % (8 * len(key)), "-nopad", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        command.append("-d")
    done = subprocess.run(command, input=plaintext_or_token, capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


RECORDS = {
    "empty-dict": {},
    "flat": {"user": "alice", "uid": 1001, "admin": False, "expires": None},
    "nested": {"user": {"name": "bob", "groups": ["ops", "dev"], "quota": {"disk": 10**12}}},
    "unicode": {"name": "Jos\u00e9 \u00d8rsted", "city": "\u6771\u4eac", "mood": "\U0001f600", "q": '"\\/\n'},
    "lists": {"a": [], "b": [1, [2, [3, [True, None]]]], "c": [{"k": -7}]},
    "big-int": {"n": -(2**100)},
    "list-top": [1, "two", None, True],
    "text-top": "just text",
    "null-top": None,
    "int-top": 7,
    "empty-text": "",
}


# ---------------------------------------------------------------------------
# Against independent implementations of AES-CBC.


@needs_openssl
@pytest.mark.parametrize("bits", sorted(KEYS))
@pytest.mark.parametrize("record", ["empty-dict", "nested", "unicode"])
def test_tokens_match_openssl(bits, record):
    key = KEYS[bits]
    plaintext = plaintext_of(RECORDS[record])
    token = veltrane.gen_auth_token(RECORDS[record], key, IV)
    assert type(token) is bytes
    assert token == openssl(plaintext, key, IV)
    assert openssl(token, key, IV, decrypt=True) == plaintext
    # openssl-made ciphertext of a non-JSON-sized message decrypts too.
    message = bytes(range(7, 7 + 80))
    assert veltrane.decrypt_auth_token(openssl(message, key, IV), key, IV) == message


@pytest.mark.parametrize("vector", sorted(SP800_38A_CBC))
def test_published_cbc_vectors_decrypt(vector):
    key, ciphertext = SP800_38A_CBC[vector]
    result = veltrane.decrypt_auth_token(ciphertext, key, SP800_38A_IV)
    assert type(result) is bytes
    assert result == SP800_38A_PLAINTEXT
    # A prefix of whole blocks decrypts to the matching prefix (CBC, no padding).
    assert veltrane.decrypt_auth_token(ciphertext[:32], key, SP800_38A_IV) == SP800_38A_PLAINTEXT[:32]


def test_empty_data_decrypts_to_empty_bytes():
    assert veltrane.decrypt_auth_token(b"", KEY, IV) == b""


# ---------------------------------------------------------------------------
# Padding: spaces up to the next multiple of 64 bytes, at least one.


def record_with_json_length(length, head=""):
    """{"k": "<head>aaa..."} whose UTF-8 JSON text is `length` bytes long."""
    filler = length - len('{"k": ""}') - len(head.encode("utf-8"))
    return {"k": head + "a" * filler}


@pytest.mark.parametrize(
    "record, json_length, token_length",
    [
        ({}, 2, 64),
        (record_with_json_length(63), 63, 64),
        (record_with_json_length(64), 64, 128),
        (record_with_json_length(65), 65, 128),
        (record_with_json_length(127), 127, 128),
        (record_with_json_length(128), 128, 192),
        # Counted in UTF-8 bytes, not characters, and not escaped.
        (record_with_json_length(63, "\u00e9"), 63, 64),
        (record_with_json_length(64, "\u00e9"), 64, 128),
        (record_with_json_length(64, "\u20ac\U0001f600"), 64, 128),
    ],
    ids=["empty-dict", "63", "64", "65", "127", "128", "e-acute-63", "e-acute-64", "astral-64"],
)
def test_padding_length(record, json_length, token_length):
    text = json.dumps(record, ensure_ascii=False).encode("utf-8")
    assert len(text) == json_length  # the table itself is right
    token = veltrane.gen_auth_token(record, KEY, IV)
    assert len(token) == token_length
    assert veltrane.decrypt_auth_token(token, KEY, IV) == text + b" " * (token_length - json_length)


def test_one_byte_json_texts():
    # The host shares its one-byte byte strings; padding must not write
    # into them.
    for digit in range(10):
        token = veltrane.gen_auth_token(digit, KEY, IV)
        assert veltrane.decrypt_auth_token(token, KEY, IV) == str(digit).encode() + b" " * 63
    assert [bytes([0x30 + digit]) for digit in range(10)] == [str(digit).encode() for digit in range(10)]


def test_non_ascii_is_written_as_itself():
    token = veltrane.gen_auth_token({"name": "\u00e9"}, KEY, IV)
    assert veltrane.decrypt_auth_token(token, KEY, IV) == b'{"name": "\xc3\xa9"}' + b" " * 50


# ---------------------------------------------------------------------------
# Round trips, determinism and wrong keys.


@pytest.mark.parametrize("name", sorted(RECORDS))
def test_round_trip(name):
    record = RECORDS[name]
    data = veltrane.decrypt_auth_token(veltrane.gen_auth_token(record, KEY, IV), KEY, IV)
    assert data == plaintext_of(record)
    assert json.loads(data.decode("utf-8")) == record


encodable_text = st.text(alphabet=st.characters().filter(lambda c: not "\ud800" <= c <= "\udfff"))
json_records = st.recursive(
    st.none() | st.booleans() | st.integers() | encodable_text,
    lambda children: st.lists(children) | st.dictionaries(encodable_text, children),
    max_leaves=20,
)


@given(record=json_records, bits=st.sampled_from(sorted(KEYS)))
def test_any_record_matches_the_reference_cipher(record, bits):
    key = KEYS[bits]
    token = veltrane.gen_auth_token(record, key, IV)
    assert token == reference_encrypt(plaintext_of(record), key, IV)
    assert json.loads(veltrane.decrypt_auth_token(token, key, IV).decode("utf-8")) == record


def test_same_inputs_give_the_same_token():
    record = RECORDS["nested"]
    first = veltrane.gen_auth_token(record, KEY, IV)
    assert veltrane.gen_auth_token(record, KEY, IV) == first
    assert veltrane.gen_auth_token(dict(record), bytes(KEY), bytes(IV)) == first
    assert veltrane.gen_auth_token(record, KEY, bytes(16)) != first


def test_wrong_key_or_iv_gives_wrong_bytes_without_error():
    plaintext = plaintext_of(RECORDS["unicode"])
    token = veltrane.gen_auth_token(RECORDS["unicode"], KEY, IV)
    assert len(token) == len(plaintext) == 128

    other_key = KEYS[256]
    wrong = veltrane.decrypt_auth_token(token, other_key, IV)
    assert len(wrong) == len(token)
    assert all(wrong[i : i + 16] != plaintext[i : i + 16] for i in range(0, len(token), 16))

    # In CBC the IV only enters the first block.
    other_iv = bytes(b ^ 0x55 for b in IV)
    wrong = veltrane.decrypt_auth_token(token, KEY, other_iv)
    assert wrong[:16] == bytes(p ^ 0x55 for p in plaintext[:16])
    assert wrong[16:] == plaintext[16:]


def test_bytes_like_key_and_iv_are_passed_through():
    token = veltrane.gen_auth_token({}, bytearray(KEY), memoryview(IV))
    assert token == reference_encrypt(plaintext_of({}), KEY, IV)
    assert veltrane.decrypt_auth_token(bytearray(token), memoryview(KEY), bytearray(IV)) == plaintext_of({})


# ---------------------------------------------------------------------------
# Argument binding.

RECORD = {"user": "carol"}
TOKEN = reference_encrypt(plaintext_of(RECORD), KEY, IV)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(RECORD, KEY, IV),
        lambda f: f(RECORD, KEY, iv=IV),
        lambda f: f(RECORD, iv=IV, key=KEY),
        lambda f: f(iv=IV, key=KEY, token_data=RECORD),
        lambda f: f(RECORD, KEY, IV, **{}),
        lambda f: f(*(RECORD, KEY), **{"iv": IV}),
    ],
    ids=["positional", "iv-keyword", "two-keywords", "all-keywords", "empty-keywords", "unpacked"],
)
def test_gen_auth_token_binding(call):
    assert call(veltrane.gen_auth_token) == TOKEN


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(TOKEN, KEY, IV),
        lambda f: f(TOKEN, key=KEY, iv=IV),
        lambda f: f(key=KEY, iv=IV, data=TOKEN),
        lambda f: f(TOKEN, KEY, IV, **{}),
    ],
    ids=["positional", "two-keywords", "all-keywords", "empty-keywords"],
)
def test_decrypt_auth_token_binding(call):
    assert call(veltrane.decrypt_auth_token) == plaintext_of(RECORD)


@pytest.mark.parametrize(
    "function, call, message",
    [
        ("gen_auth_token", lambda f: f(), "gen_auth_token() takes exactly 3 positional arguments (0 given)"),
        ("gen_auth_token", lambda f: f(1, 2), "gen_auth_token() takes exactly 3 positional arguments (2 given)"),
        ("gen_auth_token", lambda f: f(1, 2, 3, 4), "gen_auth_token() takes exactly 3 positional arguments (4 given)"),
        (
            "gen_auth_token",
            lambda f: f(1, 2, 3, 4, iv=5),
            "gen_auth_token() takes exactly 3 positional arguments (4 given)",
        ),
        (
            "gen_auth_token",
            lambda f: f(token_data=1, iv=2),
            "gen_auth_token() takes exactly 3 positional arguments (1 given)",
        ),
        ("gen_auth_token", lambda f: f(key=1, iv=2), "gen_auth_token() takes exactly 3 positional arguments (0 given)"),
        (
            "gen_auth_token",
            lambda f: f(token_data=1, key=2, data=3),
            "gen_auth_token() takes exactly 3 positional arguments (2 given)",
        ),
        ("gen_auth_token", lambda f: f(1, 2, 3, ttl=4), "gen_auth_token() got an unexpected keyword argument 'ttl'"),
        (
            "gen_auth_token",
            lambda f: f(1, iv=3, key=2, ttl=4),
            "gen_auth_token() got an unexpected keyword argument 'ttl'",
        ),
        (
            "gen_auth_token",
            lambda f: f(1, 2, 3, token_data=1),
            "gen_auth_token() got multiple values for keyword argument 'token_data'",
        ),
        (
            "decrypt_auth_token",
            lambda f: f(b"", key=KEY, iv=IV, data=b""),
            "decrypt_auth_token() got multiple values for keyword argument 'data'",
        ),
        (
            "decrypt_auth_token",
            lambda f: f(b"", KEY, iv=IV, key=KEY),
            "decrypt_auth_token() got multiple values for keyword argument 'key'",
        ),
        (
            "decrypt_auth_token",
            lambda f: f(b""),
            "decrypt_auth_token() takes exactly 3 positional arguments (1 given)",
        ),
        (
            "decrypt_auth_token",
            lambda f: f(b"", KEY, token_data=1),
            "decrypt_auth_token() takes exactly 3 positional arguments (2 given)",
        ),
        (
            "decrypt_auth_token",
            lambda f: f(b"", KEY, IV, token_data=1),
            "decrypt_auth_token() got an unexpected keyword argument 'token_data'",
        ),
    ],
)
def test_binding_errors(function, call, message):
    with pytest.raises(TypeError) as info:
        call(getattr(veltrane, function))
    assert str(info.value) == message
    assert_module_entry(info.value, "veltrane." + function)


@pytest.mark.parametrize("function", ["gen_auth_token", "decrypt_auth_token"])
def test_keyword_that_is_not_text(function):
    with pytest.raises(TypeError) as info:
        getattr(veltrane, function)(1, 2, 3, **{7: 4})
    # Either the host or the module refuses it, in the host's wording.
    if ON_PYPY:
        assert str(info.value) == pypy_refuses_keyword(7)
    else:
        assert str(info.value).endswith("keywords must be strings")


# ---------------------------------------------------------------------------
# Failures: the collaborator's own exception, raised from the step that
# owns it, with one traceback entry above the collaborator's frames.


def cipher_of(key, iv):
    return Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())


def json_dumps(record):
    return json.dumps(record, ensure_ascii=False)


def decrypt_directly(data, key, iv):
    context = cipher_of(key, iv).decryptor()
    return context.update(data) + context.finalize()


FAILURES = [
    # The cipher is built before the record is looked at.
    ("gen-bad-key", GEN, (UNSERIALISABLE, BAD_KEY, IV), lambda: algorithms.AES(BAD_KEY)),
    ("gen-bad-iv", GEN, (UNSERIALISABLE, KEY, b"123"), lambda: cipher_of(KEY, b"123").encryptor()),
    ("gen-text-key", GEN, (UNSERIALISABLE, "k" * 16, IV), lambda: algorithms.AES("k" * 16)),
    ("gen-text-iv", GEN, (UNSERIALISABLE, KEY, "v" * 16), lambda: modes.CBC("v" * 16)),
    ("gen-no-iv", GEN, (UNSERIALISABLE, KEY, None), lambda: modes.CBC(None)),
    ("gen-set", GEN, (UNSERIALISABLE, KEY, IV), lambda: json_dumps(UNSERIALISABLE)),
    ("gen-object", GEN, (OPAQUE, KEY, IV), lambda: json_dumps(OPAQUE)),
    ("gen-tuple-key", GEN, ({(1, 2): 3}, KEY, IV), lambda: json_dumps({(1, 2): 3})),
    ("gen-surrogate", GEN, ({"k": "\ud800"}, KEY, IV), lambda: json_dumps({"k": "\ud800"}).encode("utf8")),
    ("decrypt-bad-key", DECRYPT, (TOKEN, BAD_KEY, IV), lambda: algorithms.AES(BAD_KEY)),
    ("decrypt-bad-iv", DECRYPT, (TOKEN, KEY, IV * 2), lambda: cipher_of(KEY, IV * 2).decryptor()),
    ("decrypt-partial-block", DECRYPT, (TOKEN[:20], KEY, IV), lambda: decrypt_directly(TOKEN[:20], KEY, IV)),
    ("decrypt-five-bytes", DECRYPT, (b"\x00" * 5, KEY, IV), lambda: decrypt_directly(b"\x00" * 5, KEY, IV)),
    ("decrypt-text-data", DECRYPT, ("x" * 16, KEY, IV), lambda: decrypt_directly("x" * 16, KEY, IV)),
]


@pytest.mark.parametrize("case", FAILURES, ids=[case[0] for case in FAILURES])
def test_collaborator_errors_propagate_unchanged(case):
    _, qualname, args, reference_call = case
    reference = raised_by(reference_call)
    with pytest.raises(Exception) as info:
        getattr(veltrane, qualname.split(".")[1])(*args)
    assert_same_error(info.value, reference)
    below = assert_module_entry(info.value, qualname)
    # The module called the collaborator itself: the same frames follow it.
    assert frames(below[1:]) == collaborator_frames(reference)


def test_json_error_shows_the_json_frames():
    with pytest.raises(TypeError) as info:
        veltrane.gen_auth_token(UNSERIALISABLE, KEY, IV)
    below = assert_module_entry(info.value, GEN)
    json_dir = os.path.dirname(json.__file__)
    assert below[1:], "no frames of the json module below the entry"
    assert all(os.path.dirname(frame.filename) == json_dir for frame in below[1:])


def test_failing_steps_report_their_own_lines():
    def line_of(args):
        with pytest.raises(Exception) as info:
            veltrane.gen_auth_token(*args)
        return entry_line(info.value, GEN)

    binding = line_of((1, 2))
    key = line_of(({}, BAD_KEY, IV))
    serialise = line_of((UNSERIALISABLE, KEY, IV))
    assert len({binding, key, serialise}) == 3
    assert line_of((1,)) == binding
    assert line_of(({"k": {1}}, KEY, IV)) == serialise


# ---------------------------------------------------------------------------
# Collaborators fetched by name at each call, in order.


class Recorder:
    """Replaces Cipher, algorithms, modes and json with stand-ins that log
    every call and hand it on to the real object."""

    def __init__(self, namespace):
        self.log = []
        real = dict(namespace)
        namespace["Cipher"] = self.wrap("Cipher", real["Cipher"])
        namespace["algorithms"] = types.SimpleNamespace(AES=self.wrap("AES", real["algorithms"].AES))
        namespace["modes"] = types.SimpleNamespace(CBC=self.wrap("CBC", real["modes"].CBC))
        dumps = self.wrap("dumps", self.dumps_recording_text(real["json"].dumps))
        namespace["json"] = types.SimpleNamespace(dumps=dumps)

    def wrap(self, name, function):
        def stand_in(*args, **kwargs):
            entry = [name, args, kwargs, None]
            self.log.append(entry)
            entry[3] = function(*args, **kwargs)
            return entry[3]

        return stand_in

    def dumps_recording_text(self, dumps):
        log = self.log

        class RecordingText(str):
            def encode(self, *args, **kwargs):
                log.append(["encode", args, kwargs, None])
                return str.encode(self, *args, **kwargs)

        return lambda *args, **kwargs: RecordingText(dumps(*args, **kwargs))

    def names(self):
        return [entry[0] for entry in self.log]


def test_gen_auth_token_calls_its_collaborators_as_documented(namespace):
    recorder = Recorder(namespace)
    record = {"name": "\u00e9"}
    assert veltrane.gen_auth_token(record, KEY, IV) == reference_encrypt(plaintext_of(record), KEY, IV)
    assert recorder.names() == ["AES", "CBC", "Cipher", "dumps", "encode"]
    aes, cbc, cipher, dumps, encode = recorder.log
    assert aes[1] == (KEY,) and aes[1][0] is KEY and aes[2] == {}
    assert cbc[1] == (IV,) and cbc[1][0] is IV and cbc[2] == {}
    assert cipher[1] == (aes[3], cbc[3])
    assert cipher[1][0] is aes[3] and cipher[1][1] is cbc[3]
    assert cipher[2] == {"backend": namespace["_backend"]} and cipher[2]["backend"] is namespace["_backend"]
    assert dumps[1] == (record,) and dumps[1][0] is record
    assert dumps[2] == {"ensure_ascii": False} and dumps[2]["ensure_ascii"] is False
    assert encode[1:3] == [("utf8",), {}]


def test_decrypt_auth_token_calls_its_collaborators_as_documented(namespace):
    recorder = Recorder(namespace)
    assert veltrane.decrypt_auth_token(TOKEN, KEY, IV) == plaintext_of(RECORD)
    assert recorder.names() == ["AES", "CBC", "Cipher"]
    aes, cbc, cipher = recorder.log
    assert aes[1][0] is KEY and cbc[1][0] is IV
    assert cipher[1] == (aes[3], cbc[3]) and cipher[2] == {"backend": namespace["_backend"]}


@pytest.mark.parametrize(
    "qualname, missing, done_before",
    [
        (GEN, "Cipher", []),
        (GEN, "algorithms", []),
        (GEN, "modes", ["AES"]),
        (GEN, "_backend", ["AES", "CBC"]),
        (GEN, "json", ["AES", "CBC", "Cipher"]),
        (DECRYPT, "Cipher", []),
        (DECRYPT, "algorithms", []),
        (DECRYPT, "modes", ["AES"]),
        (DECRYPT, "_backend", ["AES", "CBC"]),
    ],
)
def test_missing_collaborator_fails_at_its_step(namespace, qualname, missing, done_before):
    recorder = Recorder(namespace)
    del namespace[missing]
    first = RECORD if qualname == GEN else TOKEN
    with pytest.raises(NameError) as info:
        getattr(veltrane, qualname.split(".")[1])(first, KEY, IV)
    assert str(info.value) == "name '%s' is not defined" % missing
    assert recorder.names() == done_before
    assert_module_entry(info.value, qualname)


@pytest.mark.parametrize("function", ["gen_auth_token", "decrypt_auth_token"])
def test_missing_cipher_fails_before_the_key_is_used(namespace, function):
    # With the real algorithms in place, a use of this key would raise
    # ValueError; the missing Cipher must be reported first.
    del namespace["Cipher"]
    with pytest.raises(NameError) as info:
        getattr(veltrane, function)(UNSERIALISABLE, BAD_KEY, b"")
    assert str(info.value) == "name 'Cipher' is not defined"


def test_rebinding_takes_effect_at_the_next_call(namespace):
    token = veltrane.gen_auth_token(RECORD, KEY, IV)
    namespace["json"] = types.SimpleNamespace(dumps=lambda record, ensure_ascii: "[]")
    assert veltrane.gen_auth_token(RECORD, KEY, IV) == reference_encrypt(b"[]" + b" " * 62, KEY, IV)
    namespace["json"] = json
    assert veltrane.gen_auth_token(RECORD, KEY, IV) == token
