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

from typing import Any, Optional, Tuple, type_check_only

from typing_extensions import Protocol, SupportsIndex

@type_check_only
class _SupportsFloorDivByInt(Protocol):
    # What `display_time` needs of `seconds`: floor division by each unit's
    # whole number of seconds (int, float, Fraction, Decimal and the like).
    def __floordiv__(self, __other: int) -> Any: ...

# The unit table `display_time` walks, largest unit first: (plural unit name,
# seconds per unit) pairs. Host code may rebind it; the next call uses the
# new table.
intervals: Tuple[Tuple[str, int], ...]

def display_time(
    seconds: _SupportsFloorDivByInt, granularity: Optional[SupportsIndex] = 2
) -> str:
    """A duration phrase such as '1 hour, 1 minute'.

    Keeps the leading `granularity` non-zero parts; None keeps them all and a
    negative value drops that many from the end.
    """

def get_password_hash(__password: str) -> str:
    """The SHA-256 digest of the password's UTF-8 bytes, as 64 lowercase
    hexadecimal characters."""

def gen_auth_token(token_data: Any, key: bytes, iv: bytes) -> bytes:
    """Seals a JSON-serialisable record: its UTF-8 JSON text, padded with
    spaces to the next multiple of 64 bytes, encrypted with AES-CBC under
    `key` (16, 24 or 32 bytes) and `iv` (16 bytes)."""

def decrypt_auth_token(data: bytes, key: bytes, iv: bytes) -> bytes:
    """Decrypts a token of `gen_auth_token`: the padded JSON bytes, for the
    caller to parse (json.loads accepts them as they are)."""
