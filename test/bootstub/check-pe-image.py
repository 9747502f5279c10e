#!/usr/bin/env python3
"""Reads a boot stub PE image with pefile and checks its layout: the compressed-kernel header, the PE headers,
the three sections at file offsets equal to their addresses, the SBAT records, the payload where the header
says, the initialized globals in .data, no relocation or import directory; then that it carries no signature
until sbsign (with a throwaway key) adds one, which sbverify lists.

Usage: check-pe-image.py IMAGE PAYLOAD
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import pefile

IMAGE = PAYLOAD = None


class PeImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(IMAGE, "rb") as f:
            cls.data = f.read()
        with open(PAYLOAD, "rb") as f:
            cls.payload = f.read()
        cls.pe = pefile.PE(data=cls.data)

    def test_header(self):
        d = self.data
        self.assertEqual(d[0:4], b"MZ\0\0")
        self.assertEqual(d[4:8], b"zimg")
        offset, size = struct.unpack_from("<II", d, 8)
        self.assertEqual(d[offset:offset + size], self.payload)
        self.assertEqual(d[16:24], bytes(8))
        self.assertEqual(d[24:56], b"gzip".ljust(32, b"\0"))
        self.assertEqual(struct.unpack_from("<II", d, 56), (0x818223CD, 0x40))
        self.assertEqual(d[0x40:0x44], b"PE\0\0")

    def test_pe_headers(self):
        fh, oh = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        self.assertEqual((fh.Machine, fh.NumberOfSections, fh.TimeDateStamp), (0xAA64, 3, 0))
        self.assertEqual((fh.SizeOfOptionalHeader, fh.Characteristics), (0xA0, 0x206))
        self.assertEqual(oh.Magic, 0x20B)
        self.assertEqual((oh.ImageBase, oh.SectionAlignment, oh.FileAlignment), (0, 0x1000, 0x200))
        self.assertEqual((oh.Subsystem, oh.DllCharacteristics), (10, 0x0100))
        self.assertEqual((oh.MajorImageVersion, oh.MinorImageVersion, oh.SizeOfHeaders), (3, 0, 0x1000))
        self.assertEqual((oh.SizeOfInitializedData, oh.SizeOfUninitializedData, oh.CheckSum), (0x400, 0, 0))
        self.assertEqual((oh.SizeOfStackReserve, oh.SizeOfHeapReserve, oh.LoaderFlags), (0, 0, 0))
        self.assertEqual(oh.NumberOfRvaAndSizes, 6)
        for d in oh.DATA_DIRECTORY:
            self.assertEqual((d.VirtualAddress, d.Size), (0, 0), d.name)

    def test_sections(self):
        names = [s.Name.rstrip(b"\0") for s in self.pe.sections]
        self.assertEqual(names, [b".text", b".sbat", b".data"])
        text, sbat, data = self.pe.sections
        for s in self.pe.sections:
            self.assertEqual(s.PointerToRawData, s.VirtualAddress, s.Name)
        self.assertEqual((text.VirtualAddress, text.Characteristics), (0x1000, 0x60000020))
        self.assertEqual(text.Misc_VirtualSize % 0x1000, 0)
        self.assertEqual(self.pe.OPTIONAL_HEADER.SizeOfCode, text.Misc_VirtualSize)
        self.assertEqual(self.pe.OPTIONAL_HEADER.BaseOfCode, 0x1000)
        entry = self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        self.assertTrue(text.VirtualAddress <= entry < text.VirtualAddress + text.Misc_VirtualSize)
        self.assertEqual(sbat.VirtualAddress, text.VirtualAddress + text.Misc_VirtualSize)
        self.assertEqual((sbat.Misc_VirtualSize, sbat.SizeOfRawData, sbat.Characteristics), (0x1000, 0x1000, 0x42000040))
        self.assertEqual(data.VirtualAddress, sbat.VirtualAddress + 0x1000)
        self.assertEqual((data.Misc_VirtualSize, data.SizeOfRawData, data.Characteristics), (0x400, 0x200, 0xC0000040))
        self.assertEqual(self.pe.OPTIONAL_HEADER.SizeOfImage, data.VirtualAddress + 0x1000)
        self.assertEqual(len(self.data), data.PointerToRawData + 0x200)
        # The payload lies in .text, after the code.
        offset, size = struct.unpack_from("<II", self.data, 8)
        self.assertTrue(entry < offset and offset + size <= text.VirtualAddress + text.Misc_VirtualSize)

    def test_sbat_and_data(self):
        sbat = self.pe.sections[1].get_data()
        self.assertTrue(sbat.startswith(b"sbat,1,SBAT Version,sbat,1,"))
        records = sbat.rstrip(b"\0").split(b"\n")
        self.assertEqual(records[-1], b"")
        self.assertEqual(len(records), 3)
        self.assertEqual(len(records[1].split(b",")), 6)
        self.assertTrue(records[1].split(b",")[5].startswith(b"mailto:"))
        self.assertEqual(sbat.rstrip(b"\0").count(b"\0"), 0)
        # The stand-in's initialized global is in the file; the zeroed ones are not.
        data = self.pe.sections[2].get_data()
        self.assertIn(struct.pack("<I", 0x5EED5EED), data[:0x200])

    def test_signature(self):
        listing = subprocess.run(["sbverify", "--list", IMAGE], capture_output=True, text=True)
        self.assertIn("No signature table present", listing.stdout + listing.stderr)
        with tempfile.TemporaryDirectory() as d:
            key, cert, signed = (os.path.join(d, n) for n in ("key.pem", "cert.pem", "signed.efi"))
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=vx test",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
            subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, IMAGE], check=True,
                           capture_output=True)
            listing = subprocess.run(["sbverify", "--list", signed], capture_output=True, text=True)
            self.assertIn("signature 1", listing.stdout)
            self.assertEqual(subprocess.run(["sbverify", "--cert", cert, signed], capture_output=True).returncode, 0)


if __name__ == "__main__":
    IMAGE, PAYLOAD = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
