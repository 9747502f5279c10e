#!/usr/bin/env python3
"""Turns an arm64 kernel Image into the boot stub's payload.

The stub allocates exactly the size in the payload's trailer and inflates the kernel straight into it, so the
Image is padded with zeros to the memory size its own header gives (offset 16) before it is compressed. The
member has the bare 10-byte gzip header the stub skips (no name, no time, no flags), and it is checked by
inflating it again: the stub compares neither the CRC nor the size at run time. The code size, the part of the
image the stub makes executable, is the end of the Image's last executable PE section.

Usage: make-payload.py IMAGE PAYLOAD CODE_SIZE
  PAYLOAD    the gzip member to write
  CODE_SIZE  a file to write the code size to, in decimal
"""
import gzip
import struct
import sys
import zlib

IMAGE_MAGIC = b"ARM\x64"
SCN_MEM_EXECUTE = 0x20000000


class PayloadError(Exception):
    pass


def memory_size(image: bytes) -> int:
    if len(image) < 64 or image[56:60] != IMAGE_MAGIC:
        raise PayloadError("not an arm64 kernel Image (no magic at offset 56)")
    (size,) = struct.unpack_from("<Q", image, 16)
    if size == 0:
        raise PayloadError("the Image's header gives no memory size")
    if size < len(image):
        raise PayloadError(f"the Image is {len(image)} bytes, more than its memory size {size}")
    if size >= 1 << 32:
        raise PayloadError(f"a memory size of {size} does not fit the gzip trailer")
    return size


def code_size(image: bytes) -> int:
    (pe,) = struct.unpack_from("<I", image, 60)
    if pe + 24 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        raise PayloadError("the Image has no PE header")
    sections, optional_size = struct.unpack_from("<2xH12xH", image, pe + 4)
    table = pe + 24 + optional_size
    end = 0
    for i in range(sections):
        at = table + 40 * i
        if at + 40 > len(image):
            raise PayloadError("the Image's section table is cut short")
        virtual_size, address = struct.unpack_from("<II", image, at + 8)
        (flags,) = struct.unpack_from("<I", image, at + 36)
        if flags & SCN_MEM_EXECUTE:
            end = max(end, address + virtual_size)
    if end == 0:
        raise PayloadError("the Image has no executable section")
    return end


def make_payload(image: bytes) -> tuple[bytes, int]:
    size = memory_size(image)
    code = code_size(image)
    if code > size:
        raise PayloadError(f"the code ends at {code}, past the memory size {size}")
    padded = image + bytes(size - len(image))
    member = gzip.compress(padded, compresslevel=9, mtime=0)
    # The stub skips exactly ten bytes: magic, method 8, no flags.
    if member[:4] != b"\x1f\x8b\x08\x00":
        raise PayloadError("the gzip header carries optional fields")
    crc, length = struct.unpack_from("<II", member, len(member) - 8)
    inflated = zlib.decompress(member[10:], -zlib.MAX_WBITS)
    if inflated != padded or crc != zlib.crc32(padded) or length != size:
        raise PayloadError("the payload does not inflate to the padded Image")
    return member, code


def main(argv: list[str]) -> int:
    if len(argv) != 4:
        print("usage: make-payload.py IMAGE PAYLOAD CODE_SIZE", file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            member, code = make_payload(f.read())
    except (OSError, PayloadError) as e:
        print(f"make-payload: {argv[1]}: {e}", file=sys.stderr)
        return 1
    with open(argv[2], "wb") as f:
        f.write(member)
    with open(argv[3], "w") as f:
        f.write(f"{code}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
