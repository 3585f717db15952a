"""Correct use of veltrane, as the type stubs describe it.

Type checkers must accept this file without a single error, and it also runs
against the installed module, so every parameter name and default used here
is the module's own.
"""

import json
import os
from decimal import Decimal
from fractions import Fraction
from typing import Any, Dict, List, Optional, Tuple

import veltrane
from veltrane import decrypt_auth_token, display_time, gen_auth_token, get_password_hash


def durations() -> List[str]:
    granularity: Optional[int] = None
    phrases = [
        display_time(3661),
        display_time(3661, 3),
        display_time(3661, None),
        display_time(3661, granularity),
        display_time(3661, True),
        display_time(seconds=3661, granularity=-1),
        display_time(granularity=1, seconds=3661),
        display_time(3661.5),
        display_time(Fraction(7, 2)),
        display_time(Decimal("90")),
    ]
    return phrases


def units() -> Tuple[Tuple[str, int], ...]:
    table = veltrane.intervals
    name, seconds = table[0]
    assert (name, seconds) == ("weeks", 604800)
    total: int = sum(count for _, count in table)
    assert total == 604800 + 86400 + 3600 + 60 + 1
    return table


def rebind_units() -> str:
    saved = veltrane.intervals
    veltrane.intervals = (("hours", 3600), ("minutes", 60))
    try:
        return display_time(7260)
    finally:
        veltrane.intervals = saved


def digest() -> str:
    hexdigest: str = get_password_hash("hunter2")
    return hexdigest.upper()


def tokens() -> Dict[str, Any]:
    key, iv = os.urandom(32), os.urandom(16)
    record: Dict[str, Any] = {"user": "ada", "roles": ["admin"]}
    token: bytes = gen_auth_token(record, key, iv)
    again = gen_auth_token(token_data=record, key=key, iv=iv)
    assert token == again
    plain: bytes = decrypt_auth_token(token, key, iv)
    assert plain == decrypt_auth_token(data=token, iv=iv, key=key)
    restored: Dict[str, Any] = json.loads(plain)
    return restored


def bytes_like_tokens() -> bytes:
    # Any bytes-like object serves as key, IV or token data.
    key, iv = bytearray(os.urandom(16)), memoryview(os.urandom(16))
    token = gen_auth_token({"user": "ada"}, key, iv)
    assert token == gen_auth_token({"user": "ada"}, bytes(key), iv.tobytes())
    assert decrypt_auth_token(bytearray(token), memoryview(key), iv) == decrypt_auth_token(
        memoryview(token), key, bytearray(iv)
    )
    return decrypt_auth_token(data=memoryview(token), key=key, iv=iv)


if __name__ == "__main__":
    assert durations()[:3] == ["1 hour, 1 minute", "1 hour, 1 minute, 1 second", "1 hour, 1 minute, 1 second"]
    assert units() == veltrane.intervals
    assert rebind_units() == "2 hours, 1 minute"
    assert len(digest()) == 64
    assert tokens() == {"user": "ada", "roles": ["admin"]}
    assert json.loads(bytes_like_tokens()) == {"user": "ada"}
    print("usage_ok: ran against %s" % veltrane.__file__)
