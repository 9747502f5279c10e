#!/usr/bin/python3
# Makes and opens encrypted credentials with python3-cryptography, apart from the library, for its tests.
#   creds-fixture.py encrypt null|host SECRET-FILE NAME TIMESTAMP NOT-AFTER < payload > credential
#   creds-fixture.py decrypt SECRET-FILE < credential     (prints name, timestamp, not-after, payload as hex)
# NAME "-" embeds no name, "hex:…" the bytes given in hex; SECRET-FILE is read only for the host key.
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY_TYPES = {
    "null": bytes.fromhex("058469daf6f54324800549da0f8ea2fb"),
    "host": bytes.fromhex("5a1c6a86df9d4096b1d5a65e0862f19a"),
}


def align8(n):
    return (n + 7) & ~7


def pad8(b):
    return b + b"\0" * (align8(len(b)) - len(b))


def key_of(kind, secret_file):
    h = hashlib.sha256()
    if kind == "host":
        with open(secret_file, "rb") as f:
            h.update(f.read()[16:])  # the machine binding is not part of the secret
    return h.digest()


def encrypt(kind, secret_file, name, timestamp, not_after, payload):
    iv = os.urandom(12)
    header = pad8(KEY_TYPES[kind] + struct.pack("<IIII", 32, 1, len(iv), 16) + iv)
    name = b"" if name == "-" else bytes.fromhex(name[4:]) if name.startswith("hex:") else name.encode()
    meta = pad8(struct.pack("<QQI", timestamp, not_after, len(name)) + name)
    return header + AESGCM(key_of(kind, secret_file)).encrypt(iv, meta + payload, header)


def decrypt(secret_file, blob):
    kind = next(k for k, v in KEY_TYPES.items() if v == blob[:16])
    key_size, block_size, iv_size, tag_size = struct.unpack("<IIII", blob[16:32])
    assert (key_size, block_size, tag_size) == (32, 1, 16)
    p = align8(32 + iv_size)
    plain = AESGCM(key_of(kind, secret_file)).decrypt(blob[32 : 32 + iv_size], blob[p:], blob[:p])
    timestamp, not_after, name_size = struct.unpack("<QQI", plain[:20])
    name = plain[20 : 20 + name_size].decode()
    return f"{kind} {name or '-'} {timestamp} {not_after} {plain[align8(20 + name_size):].hex()}"


def main():
    if sys.argv[1] == "encrypt":
        kind, secret_file, name, timestamp, not_after = sys.argv[2:7]
        sys.stdout.buffer.write(
            encrypt(kind, secret_file, name, int(timestamp), int(not_after), sys.stdin.buffer.read())
        )
    else:
        print(decrypt(sys.argv[2], sys.stdin.buffer.read()))


main()
