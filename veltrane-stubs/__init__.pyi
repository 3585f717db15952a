# Type information for the native `veltrane` module.
#
# The module is a single compiled extension file, so its types ship beside it
# as a stub-only package (PEP 561): type checkers read this file when code
# imports `veltrane`, while the interpreter keeps importing the extension.
#
# Positional-only parameters use the double-underscore names of PEP 484, not
# the "/" marker: mypy parses stubs with the grammar of the interpreter it runs
# on, and Python 3.7 has no "/" in parameter lists.
#
# Only the public interface is declared. The collaborators the module imports
# at load (json, the cipher and digest facilities, the backend object) are
# implementation details and deliberately left out.

from typing import Any, Optional, Tuple, Union, type_check_only

from typing_extensions import Protocol, SupportsIndex

@type_check_only
class _SupportsFloorDivByInt(Protocol):
    # What `display_time` needs of `seconds`: floor division by each unit's
    # whole number of seconds (int, float, Fraction, Decimal and the like).
    def __floordiv__(self, __other: int) -> Any: ...

# What the token functions take for bytes: the cipher reads any object of the
# buffer protocol. A Buffer protocol would say that exactly, but not every
# checker accepts one in Python 3.7 mode, so the three common kinds are named.
_BytesLike = Union[bytes, bytearray, memoryview]

# The unit table `display_time` walks, largest unit first: (plural unit name,
# seconds per unit) pairs. Host code may rebind it; the next call uses the
# new table.
intervals: Tuple[Tuple[str, int], ...]

def display_time(seconds: _SupportsFloorDivByInt, granularity: Optional[SupportsIndex] = 2) -> str:
    """A short English phrase for a number of seconds, such as
    '1 hour, 1 minute', from weeks, days, hours, minutes and seconds.

    `seconds` is any number that supports floor division by an int (int,
    float, Fraction, Decimal, ...), with Python's arithmetic: floor division
    rounds towards negative infinity and a float gives float counts.
    `granularity` keeps the leading non-zero parts: 2 by default, None keeps
    them all, a negative value drops that many from the end and 0 keeps none.
    A part whose count equals 1 uses the singular unit name; no parts give ''.
    The units come from the module attribute `intervals`, read at each call.
    """

def get_password_hash(__password: str) -> str:
    """The SHA-256 digest of the password's UTF-8 bytes, as 64 lowercase
    hexadecimal characters.

    Plain and unsalted: equal passwords give equal digests. It is a
    fingerprint, not a way to store passwords.
    """

def gen_auth_token(token_data: Any, key: _BytesLike, iv: _BytesLike) -> bytes:
    """Encrypts a JSON-serialisable record: json.dumps(token_data,
    ensure_ascii=False) as UTF-8, padded with spaces to the next multiple of
    64 bytes, encrypted with AES-CBC under `key` (16, 24 or 32 bytes) and
    `iv` (16 bytes, unpredictable and new for each token).

    The token is encrypted, not authenticated: it carries no MAC, a changed
    token decrypts to changed bytes, and a reader whose answers to changed
    tokens differ leaks the record. Add an HMAC beside it where tokens can
    be changed. The same record, key and IV always give the same token. An
    unusable key or IV raises the errors of `cryptography`; a record
    json.dumps rejects raises its TypeError.
    """

def decrypt_auth_token(data: _BytesLike, key: _BytesLike, iv: _BytesLike) -> bytes:
    """Decrypts a token of `gen_auth_token`: the padded JSON bytes, as long as
    `data`, for the caller to parse (json.loads accepts them as they are).

    A wrong key or IV, or a changed token, raises nothing: the result is
    then the wrong bytes, so the bytes prove nothing about who made them.
    `data` that is not a whole number of 16-byte blocks raises the
    ValueError of `cryptography`.
    """
