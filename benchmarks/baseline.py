"""The four veltrane functions written as plain Python.

This is what a user would write instead of importing the extension: the
same ``json`` and ``cryptography`` calls, in the same order.  The benchmark
suite times it next to the extension, and the test suite may use it as an
oracle for results.

Like the extension, every function looks its collaborators up in this
module's globals at call time, so rebinding or deleting ``intervals``,
``json`` or ``_backend`` here affects the next call.

Where it is no oracle: binding errors carry Python's own messages; a
``granularity`` beyond the signed size range is clamped by slicing instead
of raising OverflowError; ``get_password_hash`` also accepts its argument
by keyword; and ``intervals`` items are unpacked with Python's own
unpacking messages.
"""

import json

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

_backend = default_backend()

intervals = (
    ("weeks", 604800),
    ("days", 86400),
    ("hours", 3600),
    ("minutes", 60),
    ("seconds", 1),
)


def display_time(seconds, granularity=2):
    result = []

    for name, count in intervals:
        value = seconds // count
        if value:
            seconds -= value * count
            if value == 1:
                name = name.rstrip("s")
            result.append("{} {}".format(value, name))
    return ", ".join(result[:granularity])


# The extension takes ``password`` positionally only; that syntax does not
# exist on 3.7, so the plain parameter stands in for it here.
def get_password_hash(password):
    digest = hashes.Hash(hashes.SHA256(), backend=_backend)
    digest.update(bytearray(password, "utf-8"))
    return digest.finalize().hex()


def gen_auth_token(token_data, key, iv):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
    encryptor = cipher.encryptor()
    data = json.dumps(token_data, ensure_ascii=False).encode("utf8")
    data += b" " * (64 - len(data) % 64)
    return encryptor.update(data) + encryptor.finalize()


def decrypt_auth_token(data, key, iv):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
    decryptor = cipher.decryptor()
    return decryptor.update(data) + decryptor.finalize()
