#!/usr/bin/env python3
# An independent reference for the journal's hashes, written from the published texts: lookup3's
# hashlittle2/hashlittle/hashbig/hashword (with its per-byte tail) and SipHash-2-4.
# Reads lines "KEYHEX DATAHEX" and prints, per line, hex values:
#   hashlittle2(pc=0,pb=0) as pc<<32|pb, hashlittle(initval=1), hashbig(initval=1),
#   hashword(initval=1) of the data's whole little-endian words, siphash24(key, data)
import sys

M = 0xFFFFFFFF


def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def mix(a, b, c):
    a = (a - c) & M; a ^= rot(c, 4);  c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 6);  a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 8);  b = (b + a) & M
    a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 4);  b = (b + a) & M
    return a, b, c


def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return a, b, c


def word(k, i, big):
    # Byte i of a 12-byte block goes to word i // 4, at a shift set by the byte order.
    pos = i % 4
    return k << (8 * (3 - pos) if big else 8 * pos)


def hash_bytes(data, pc, pb, big):
    n = len(data)
    a = b = c = (0xDEADBEEF + n + pc) & M
    c = (c + pb) & M
    i = 0
    while n > 12:
        w = [0, 0, 0]
        for j in range(12):
            w[j // 4] += word(data[i + j], j, big)
        a = (a + w[0]) & M; b = (b + w[1]) & M; c = (c + w[2]) & M
        a, b, c = mix(a, b, c)
        n -= 12
        i += 12
    if n == 0:
        return c, b
    w = [0, 0, 0]
    for j in range(n):  # the published switch: only the bytes that are there
        w[j // 4] += word(data[i + j], j, big)
    a = (a + w[0]) & M; b = (b + w[1]) & M; c = (c + w[2]) & M
    a, b, c = final(a, b, c)
    return c, b


def hashword(words, initval):
    n = len(words)
    a = b = c = (0xDEADBEEF + (n << 2) + initval) & M
    i = 0
    while n > 3:
        a = (a + words[i]) & M; b = (b + words[i + 1]) & M; c = (c + words[i + 2]) & M
        a, b, c = mix(a, b, c)
        n -= 3
        i += 3
    if n == 0:
        return c
    if n == 3: c = (c + words[i + 2]) & M
    if n >= 2: b = (b + words[i + 1]) & M
    a = (a + words[i]) & M
    a, b, c = final(a, b, c)
    return c


M64 = (1 << 64) - 1


def rotl64(x, b):
    return ((x << b) | (x >> (64 - b))) & M64


def siphash24(key, data):
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:], "little")
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & M64; v1 = rotl64(v1, 13); v1 ^= v0; v0 = rotl64(v0, 32)
        v2 = (v2 + v3) & M64; v3 = rotl64(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & M64; v3 = rotl64(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & M64; v1 = rotl64(v1, 17); v1 ^= v2; v2 = rotl64(v2, 32)

    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        rnd(); rnd()
        v0 ^= m
    last = ((n & 0xFF) << 56) | int.from_bytes(data[full:], "little")
    v3 ^= last
    rnd(); rnd()
    v0 ^= last
    v2 ^= 0xFF
    rnd(); rnd(); rnd(); rnd()
    return v0 ^ v1 ^ v2 ^ v3


for line in sys.stdin:
    parts = line.split()
    key = bytes.fromhex(parts[0])
    data = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
    pc, pb = hash_bytes(data, 0, 0, False)
    words = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - len(data) % 4, 4)]
    print("%016x %08x %08x %08x %016x" % ((pc << 32) | pb, hash_bytes(data, 1, 0, False)[0],
                                          hash_bytes(data, 1, 0, True)[0], hashword(words, 1),
                                          siphash24(key, data)))
