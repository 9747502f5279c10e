#!/usr/bin/env python3
"""The payload tool on synthetic arm64 Images: padding to the header's memory size, the bare gzip header,
the trailer the stub reads, the code size from the PE sections, and the Images it refuses.

Usage: test-make-payload.py TOOL
"""
import gzip
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = None


def image(memory_size, sections, length=0x3000, magic=b"ARM\x64", pe=0x40):
    """An Image header, a PE header at pe with the given (virtual address, virtual size, flags) sections."""
    b = bytearray(length)
    struct.pack_into("<Q", b, 16, memory_size)
    b[56:60] = magic
    struct.pack_into("<I", b, 60, pe)
    b[pe:pe + 4] = b"PE\0\0"
    struct.pack_into("<HH12xHH", b, pe + 4, 0xAA64, len(sections), 0xA0, 0x206)
    table = pe + 24 + 0xA0
    for i, (address, size, flags) in enumerate(sections):
        at = table + 40 * i
        b[at:at + 8] = (b".sect%d" % i).ljust(8, b"\0")
        struct.pack_into("<II", b, at + 8, size, address)
        struct.pack_into("<I", b, at + 36, flags)
    for i in range(0x1000, length):
        b[i] = (i * 7) & 0xFF
    return bytes(b)


TEXT, DATA = 0x60000020, 0xC0000040


class MakePayload(unittest.TestCase):
    def run_tool(self, data):
        with tempfile.TemporaryDirectory() as d:
            src, out, code = (os.path.join(d, n) for n in ("Image", "payload.gz", "code"))
            with open(src, "wb") as f:
                f.write(data)
            r = subprocess.run([sys.executable, TOOL, src, out, code], capture_output=True, text=True)
            if r.returncode != 0:
                return r.returncode, r.stderr, None, None
            with open(out, "rb") as f, open(code) as c:
                return 0, r.stderr, f.read(), int(c.read())

    def test_payload(self):
        data = image(0x10000, [(0x1000, 0x1800, TEXT), (0x3000, 0x2000, DATA), (0x2800, 0x100, TEXT)])
        rc, err, member, code = self.run_tool(data)
        self.assertEqual(rc, 0, err)
        self.assertEqual(member[:10], b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03")
        crc, size = struct.unpack("<II", member[-8:])
        padded = data + bytes(0x10000 - len(data))
        self.assertEqual(size, 0x10000)
        self.assertEqual(crc, zlib.crc32(padded))
        self.assertEqual(gzip.decompress(member), padded)
        # The end of the last executable section, wherever it is in the table.
        self.assertEqual(code, 0x2900)

    def test_refused(self):
        rows = [
            ("no magic", image(0x10000, [(0x1000, 0x100, TEXT)], magic=b"ARM\x00"), "no magic"),
            ("no memory size", image(0, [(0x1000, 0x100, TEXT)]), "no memory size"),
            ("larger than its memory size", image(0x2000, [(0x1000, 0x100, TEXT)]), "more than its memory size"),
            ("no PE header", image(0x10000, [(0x1000, 0x100, TEXT)], pe=0x2F00)[:0x2F00] + bytes(0x100), "no PE"),
            ("no executable section", image(0x10000, [(0x1000, 0x100, DATA)]), "no executable section"),
            ("code past the memory size", image(0x4000, [(0x1000, 0x4000, TEXT)]), "past the memory size"),
        ]
        for name, data, message in rows:
            with self.subTest(name):
                rc, err, _, _ = self.run_tool(data)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
