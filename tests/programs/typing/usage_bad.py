"""Misuse of veltrane that the type stubs must reject.

Each misuse line carries `# type: ignore[code]` with the mypy error code it
must produce. The checkers run with unused ignores reported as errors (mypy's
--warn-unused-ignores, pyright's reportUnnecessaryTypeIgnoreComment), so a
line that stops producing its error fails the check, and so does an error of
another kind (mypy reports the code that the ignore does not cover).

This file is only type-checked, never run.
"""
# pyright: reportUnnecessaryTypeIgnoreComment=true

import os

import veltrane
from veltrane import decrypt_auth_token, display_time, gen_auth_token, get_password_hash

key, iv = os.urandom(16), os.urandom(16)
token = gen_auth_token({}, key, iv)

# display_time: a number of seconds and an optional index-like granularity.
display_time()  # type: ignore[call-arg]
display_time("3661")  # type: ignore[arg-type]
display_time(b"3661")  # type: ignore[arg-type]
display_time(3661, 2.0)  # type: ignore[arg-type]
display_time(3661, "2")  # type: ignore[arg-type]
display_time(3661, 2, 3)  # type: ignore[call-arg]
display_time(3661, count=2)  # type: ignore[call-arg]
display_time(secs=3661)  # type: ignore[call-arg]
phrase_as_int: int = display_time(3661)  # type: ignore[assignment]

# get_password_hash: exactly one positional text argument.
get_password_hash()  # type: ignore[call-arg]
get_password_hash(password="hunter2")  # type: ignore[call-arg]
get_password_hash(b"hunter2")  # type: ignore[arg-type]
get_password_hash("a", "b")  # type: ignore[call-arg]
digest_as_bytes: bytes = get_password_hash("hunter2")  # type: ignore[assignment]

# gen_auth_token and decrypt_auth_token: bytes-like key, IV and data, bytes out.
gen_auth_token({}, key)  # type: ignore[call-arg]
gen_auth_token({}, "0" * 16, iv)  # type: ignore[arg-type]
gen_auth_token({}, key, [0] * 16)  # type: ignore[arg-type]
gen_auth_token({}, key, iv=None)  # type: ignore[arg-type]
gen_auth_token(data={}, key=key, iv=iv)  # type: ignore[call-arg]
token_as_text: str = gen_auth_token({}, key, iv)  # type: ignore[assignment]
decrypt_auth_token(token, key)  # type: ignore[call-arg]
decrypt_auth_token(token.hex(), key, iv)  # type: ignore[arg-type]
decrypt_auth_token(token_data=token, key=key, iv=iv)  # type: ignore[call-arg]
plain_as_text: str = decrypt_auth_token(token, key, iv)  # type: ignore[assignment]

# intervals: a tuple of (unit name, seconds) pairs. Pyright does not check
# assignments to another module's attributes, so the two rebindings are
# expected of mypy alone (the marker "mypy only" tells check.py).
unit_name_as_int: int = veltrane.intervals[0][0]  # type: ignore[assignment]
unit_count_as_text: str = veltrane.intervals[0][1]  # type: ignore[assignment]
veltrane.intervals = [("weeks", 604800)]  # type: ignore[assignment]  # mypy only
veltrane.intervals = (("weeks", "604800"),)  # type: ignore[assignment]  # mypy only

# Nothing else is public.
veltrane.display_duration(3661)  # type: ignore[attr-defined]
