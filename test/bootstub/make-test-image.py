#!/usr/bin/env python3
"""Writes a small synthetic arm64 kernel Image: memory size 0x20000 at offset 16, the magic at 56, and a PE
header with an executable section ending at 0x3000. Usage: make-test-image.py OUTPUT"""
import struct
import sys

b = bytearray(0x4000)
struct.pack_into("<Q", b, 16, 0x20000)
b[56:60] = b"ARM\x64"
struct.pack_into("<I", b, 60, 0x40)
b[0x40:0x44] = b"PE\0\0"
struct.pack_into("<HH12xHH", b, 0x44, 0xAA64, 2, 0xA0, 0x206)
table = 0x40 + 24 + 0xA0
for i, (name, address, size, flags) in enumerate([(b".text", 0x1000, 0x2000, 0x60000020),
                                                   (b".data", 0x3000, 0x1000, 0xC0000040)]):
    at = table + 40 * i
    b[at:at + 8] = name.ljust(8, b"\0")
    struct.pack_into("<II", b, at + 8, size, address)
    struct.pack_into("<I", b, at + 36, flags)
for i in range(0x1000, len(b)):
    b[i] = (i * 13) & 0xFF
with open(sys.argv[1], "wb") as f:
    f.write(b)
