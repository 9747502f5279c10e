#!/usr/bin/python3
"""Boots the probe behind the stub with a TPM and checks what the stub measured: PCR 9 as the probe read it
from the TPM must equal SHA-256 extends of the load options, then of the RAM disk, and the event log the stub
handed over (with the events the firmware logged after its copy, joined as the kernel joins them) must hold
the two tagged events on PCR 9, in that order, and replay to the same value.

Usage: check-tpm-boot.py OPTIONS INITRD TPM2_EVENTLOG -- BOOT-COMMAND...
  BOOT-COMMAND is boot-pe-image.sh with its arguments; --console is added."""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

LOAD_OPTIONS_TAG = 0x8F3B22ED
INITRD_TAG = 0x8F3B22EC
EV_EVENT_TAG = 6
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"


def fail(message, console=""):
    print(message, file=sys.stderr)
    if console:
        print("the console ends:\n" + "\n".join(console.splitlines()[-30:]), file=sys.stderr)
    sys.exit(1)


def hex_lines(console, prefix):
    return b"".join(bytes.fromhex(m) for m in re.findall(rf"^{prefix} ([0-9a-f]+)$", console, re.M))


def digest_sizes(log):
    """The digest size of each algorithm, from the log's first event (the format's header)."""
    event_size = struct.unpack_from("<I", log, 28)[0]
    spec = log[32:32 + event_size]
    if not spec.startswith(SPEC_ID_SIGNATURE):
        fail("the event log does not start with the crypto-agile header")
    count = struct.unpack_from("<I", spec, 24)[0]
    return {struct.unpack_from("<H", spec, 28 + 4 * i)[0]: struct.unpack_from("<H", spec, 30 + 4 * i)[0]
            for i in range(count)}, 32 + event_size


def events(data, count, sizes):
    """The first count crypto-agile events of data: (offset, end, pcr, type, event bytes)."""
    at, found = 0, []
    for _ in range(count):
        start = at
        pcr, kind, digests = struct.unpack_from("<III", data, at)
        at += 12
        for _ in range(digests):
            alg = struct.unpack_from("<H", data, at)[0]
            at += 2 + sizes[alg]
        size = struct.unpack_from("<I", data, at)[0]
        found.append((start, at + 4 + size, pcr, kind, data[at + 4:at + 4 + size]))
        at += 4 + size
    return found


def expected_pcr9(options, initrd):
    pcr = bytes(32)
    for data in (options, initrd):
        pcr = hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()
    return pcr.hex()


def main(argv):
    if len(argv) < 6 or argv[4] != "--":
        fail(__doc__)
    with open(argv[1], "rb") as f:
        options = f.read()
    with open(argv[2], "rb") as f:
        initrd = f.read()
    eventlog_tool = argv[3]
    with tempfile.TemporaryDirectory() as tmp:
        console_path = os.path.join(tmp, "console")
        boot = subprocess.run(argv[5:] + ["--console", console_path])
        if boot.returncode != 0:
            fail("the boot failed")
        with open(console_path, errors="replace") as f:
            console = f.read()

        want = expected_pcr9(options, initrd)
        m = re.search(r"^probe: tpm pcr9 sha256 ([0-9a-f]{64})$", console, re.M)
        if not m:
            fail("the probe did not read PCR 9", console)
        if m.group(1) != want:
            fail(f"PCR 9 is {m.group(1)}, the extends of the options and the RAM disk give {want}", console)

        m = re.search(r"^probe: tpm log version 02 size ([0-9a-f]{8}) preboot ([0-9a-f]{8})$", console, re.M)
        if not m:
            fail("no crypto-agile event log table", console)
        log, preboot = hex_lines(console, "probe: tpm log"), int(m.group(2), 16)
        if len(log) != int(m.group(1), 16):
            fail(f"the log has {len(log)} bytes, its table says {int(m.group(1), 16)}", console)
        sizes, _ = digest_sizes(log)
        # The final events table repeats the events logged before the copy (preboot bytes of them) and holds
        # those logged after it; the kernel appends the latter.
        m = re.search(r"^probe: tpm final count ([0-9a-f]{16})$", console, re.M)
        final = hex_lines(console, "probe: tpm final")
        late = events(final, int(m.group(1), 16), sizes) if m else []
        joined = log + b"".join(final[start:end] for start, end, *_ in late if start >= preboot)

        tagged = []
        at = digest_sizes(joined)[1]
        while at < len(joined):
            (start, end, pcr, kind, data), = events(joined[at:], 1, sizes)
            if pcr == 9:
                tagged.append((kind, struct.unpack_from("<I", data, 0)[0] if len(data) >= 4 else None))
            at += end
        if tagged != [(EV_EVENT_TAG, LOAD_OPTIONS_TAG), (EV_EVENT_TAG, INITRD_TAG)]:
            fail(f"PCR 9 events of the log: {tagged}")

        log_path = os.path.join(tmp, "log.bin")
        with open(log_path, "wb") as f:
            f.write(joined)
        replay = subprocess.run([eventlog_tool, log_path], capture_output=True, text=True)
        if replay.returncode != 0:
            fail(f"{eventlog_tool} failed: {replay.stderr}")
        m = re.search(r"^pcrs:\n(?:.*\n)*?  sha256:\n(?:    \d+ *: 0x[0-9a-fA-F]+\n)*?    9 *: 0x([0-9a-fA-F]{64})$",
                      replay.stdout, re.M)
        if not m:
            fail("the replay lists no SHA-256 PCR 9:\n" + replay.stdout[-2000:])
        if m.group(1).lower() != want:
            fail(f"the log replays PCR 9 to {m.group(1).lower()}, the TPM holds {want}")
        names = re.findall(r"^  PCRIndex: 9\n  EventType: (\S+)", replay.stdout, re.M)
        if names != ["EV_EVENT_TAG", "EV_EVENT_TAG"]:
            fail(f"{eventlog_tool} shows PCR 9 events {names}")
    print(f"PCR 9 {want}: the TPM, the extends and the replayed log agree")


if __name__ == "__main__":
    main(sys.argv)
