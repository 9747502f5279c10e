#!/usr/bin/env python3
"""A boot with a disk whose file system is judged from the host once the guest is gone.

  vm-disk.py --image IMG --holds PATH=TEXT [--holds ...] -- RUNNER-ARGUMENTS...

Makes a fresh ext4 in IMG, boots vm-runner.py with RUNNER-ARGUMENTS and the image as the guest's /dev/vda, and
then, however the guest said it did, checks the image: e2fsck finds nothing to mend, the journal needs no
replay (the guest unmounted it cleanly), and each PATH of the file system holds TEXT (surrounding white space
aside). It exits 0 only when the boot passed and every check held.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def make_image(path):
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    r = run(["mkfs.ext4", "-q", "-F", "-L", "vxdata", path])
    if r.returncode != 0:
        sys.exit(f"vm-disk: mkfs.ext4 failed (run scripts/setup.sh for e2fsprogs): {r.stdout}")


def check_image(path, holds):
    """The failures found, as lines."""
    failures = []
    header = run(["dumpe2fs", "-h", path])
    for line in header.stdout.splitlines():
        if line.startswith("Filesystem features:") and "needs_recovery" in line.split():
            failures.append("the journal needs a replay: the file system was not unmounted cleanly")
        if line.startswith("Filesystem state:") and line.split(":", 1)[1].strip() != "clean":
            failures.append(f"the file system is not clean: {line}")
    fsck = run(["e2fsck", "-f", "-n", path])
    if fsck.returncode != 0:
        failures.append(f"e2fsck found damage (exit status {fsck.returncode}):\n{fsck.stdout}")
    for path_in_fs, text in holds:
        cat = run(["debugfs", "-R", f"cat {path_in_fs}", path])
        content = cat.stdout
        # debugfs prints its banner on the standard error; the file's bytes follow it there too.
        content = "\n".join(l for l in content.splitlines() if not l.startswith("debugfs "))
        if content.strip() != text.strip():
            failures.append(f"{path_in_fs} holds {content.strip()!r}, not {text.strip()!r}")
    return failures


def main(argv):
    if "--" not in argv:
        sys.exit("vm-disk: expected -- and the runner's arguments")
    at = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    p.add_argument("--holds", action="append", default=[], metavar="PATH=TEXT")
    args = p.parse_args(argv[:at])
    holds = []
    for h in args.holds:
        path, sep, text = h.partition("=")
        if not sep or not path.startswith("/"):
            sys.exit(f"vm-disk: --holds {h!r}: expected /PATH=TEXT")
        holds.append((path, text))

    os.makedirs(os.path.dirname(os.path.abspath(args.image)), exist_ok=True)
    make_image(args.image)
    boot = subprocess.run([sys.executable, os.path.join(HERE, "vm-runner.py"), *argv[at + 1:], "--disk",
                           args.image])
    failures = check_image(args.image, holds)
    for f in failures:
        print(f"vm-disk: {f}")
    if not failures:
        print(f"vm-disk: {args.image}: clean, no journal replay, " +
              ", ".join(f"{p} holds {t!r}" for p, t in holds))
    return 1 if boot.returncode != 0 or failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
