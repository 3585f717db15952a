"""A short tour of the veltrane module: run with `make demo`."""

import json
import os

import veltrane

print("Durations")
for seconds, granularity in [(0, 2), (61, 2), (3661, 2), (3661, 3), (694861, None), (-1, 2)]:
    print("  display_time(%r, %r) -> %r" % (seconds, granularity, veltrane.display_time(seconds, granularity)))

print()
print("Password digest")
print("  get_password_hash('hunter2') -> %r" % veltrane.get_password_hash("hunter2"))

print()
print("Tokens")
record = {"user": "ada", "roles": ["admin"], "name": "Zoë"}
key = os.urandom(32)  # AES-256; 16- and 24-byte keys work as well
iv = os.urandom(16)
token = veltrane.gen_auth_token(record, key, iv)
print("  record:  %r" % (record,))
print("  token:   %d bytes, %s..." % (len(token), token[:16].hex()))
plain = veltrane.decrypt_auth_token(token, key, iv)
print("  decrypt: %r" % (plain,))
restored = json.loads(plain)
print("  parsed:  %r (equal to the record: %s)" % (restored, restored == record))
