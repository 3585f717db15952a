"""Known-answer data and shared checks for the digest and token tests.

The expected values here come from outside the module: published AES-CBC
example vectors, the openssl command line, Python's hashlib and json, and
the cipher facility called directly.
"""

import contextlib
import os
import traceback

import veltrane

SOURCE_FILE = "src/veltrane.cpp"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# AES-CBC example vectors published in NIST SP 800-38A, appendix F.2
# (CBC-AES128.Encrypt, CBC-AES192.Encrypt, CBC-AES256.Encrypt). All three share
# the IV and the four-block plaintext; checked once against openssl enc.
SP800_38A_IV = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
SP800_38A_PLAINTEXT = bytes.fromhex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710"
)
SP800_38A_CBC = {
    "F.2.1-AES128": (
        bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c"),
        bytes.fromhex(
            "7649abac8119b246cee98e9b12e9197d"
            "5086cb9b507219ee95db113a917678b2"
            "73bed6b8e3c1743b7116e69e22229516"
            "3ff1caa1681fac09120eca307586e1a7"
        ),
    ),
    "F.2.3-AES192": (
        bytes.fromhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"),
        bytes.fromhex(
            "4f021db243bc633d7178183a9fa071e8"
            "b4d9ada9ad7dedf4e5e738763f69145a"
            "571b242012fb7ae07fa9baac3df102e0"
            "08b0e27988598881d920a9e64f5615cd"
        ),
    ),
    "F.2.5-AES256": (
        bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
        bytes.fromhex(
            "f58c4c04d6e5f1ba779eabfb5f7bfbd6"
            "9cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461"
            "b2eb05e2c39be9fcda6c19078c6a9d1b"
        ),
    ),
}

# Keys for the three AES variants and one IV, used by the token tests.
KEYS = {
    128: bytes.fromhex("a3f1c07e5b2d9468e1f03c7a5d8b2e64"),
    192: bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778"),
    256: bytes.fromhex("c4a1e97f03b2d658e7190af2c36d4b8e5f27a0d9b1c83e6f4a9d07b2e15c68f3"),
}
IV = bytes.fromhex("9d2c57e04f1ab36c8e05d7f2a1b4c930")


def raised_by(call):
    """The exception that `call()` raises (fails when it raises nothing)."""
    try:
        call()
    except Exception as exc:  # whatever the reference raises
        return exc
    raise AssertionError("reference call raised nothing")


def frames(summary):
    return [(frame.filename, frame.lineno, frame.name) for frame in summary]


def assert_same_error(actual, expected):
    """The module passed the collaborator's exception on unchanged."""
    assert type(actual) is type(expected)
    assert str(actual) == str(expected)


def in_tests(frame):
    return os.path.dirname(os.path.abspath(frame.filename)) == TESTS_DIR


def collaborator_frames(reference):
    """Frames of the collaborator in `reference` (an exception from
    `raised_by`): those outside this test directory."""
    summary = traceback.extract_tb(reference.__traceback__)
    return frames(frame for frame in summary if not in_tests(frame))


def module_entries(exc, qualname):
    """Positions of the traceback entries named `qualname` in `exc`."""
    summary = traceback.extract_tb(exc.__traceback__)
    return [i for i, frame in enumerate(summary) if frame.name == qualname]


def assert_module_entry(exc, qualname):
    """`exc` carries exactly one entry for `qualname`, right below the
    calling test's frames (and so above any frames of the collaborators).

    Returns the traceback summary below (and including) that entry.
    """
    summary = traceback.extract_tb(exc.__traceback__)
    positions = module_entries(exc, qualname)
    assert len(positions) == 1, [frame.name for frame in summary]
    position = positions[0]
    # Above it only the test's own frames: the call came straight from there.
    assert position >= 1 and all(in_tests(frame) for frame in summary[:position]), frames(summary)
    entry = summary[position]
    assert entry.filename == SOURCE_FILE
    assert isinstance(entry.lineno, int) and entry.lineno > 0
    # The entry's frame runs in the module's namespace.
    tb = exc.__traceback__
    for _ in range(position):
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == qualname
    assert tb.tb_frame.f_globals is vars(veltrane)
    return summary[position:]


def entry_line(exc, qualname):
    """Line number carried by the single entry for `qualname`."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == qualname:
            return tb.tb_lineno
        tb = tb.tb_next
    raise AssertionError("no traceback entry " + qualname)


@contextlib.contextmanager
def restored_namespace(module):
    """Yields the module's namespace and puts every binding back afterwards."""
    namespace = vars(module)
    saved = dict(namespace)
    try:
        yield namespace
    finally:
        for name in [name for name in namespace if name not in saved]:
            del namespace[name]
        for name, value in saved.items():
            if name not in namespace or namespace[name] is not value:
                namespace[name] = value
