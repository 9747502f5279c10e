#!/usr/bin/env python3
"""Boots test programs in a qemu guest (under KVM where it is usable, else software emulation) and reports their
results to CTest.

  vm-runner.py boot   --out DIR [options] PROGRAM...   boot once, run the programs, write DIR/<name>.json
  vm-runner.py report --out DIR NAME                   print one program's result; exit 0 if it passed, 77 if
                                                       it passed with cases skipped
  vm-runner.py run    --out DIR [options] PROGRAM...   boot, then report every program

The guest boots Debian's kernel (unpacked by fetch-kernel.sh into the cache) with an initramfs assembled here:
a static busybox, the programs and the shared libraries ldd finds for them, the kernel modules of the result
port, and guest-init.sh as init. Results come back over a virtio serial port of their own, framed as described
in guest-init.sh; the serial console keeps the kernel's messages and is kept as DIR/console.log.
"""

import argparse
import base64
import binascii
import fcntl
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_INIT = os.path.join(HERE, "guest-init.sh")
FRAME = "VXVM1 "
NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.+-]*$")
# The result port needs these (and what modules.dep says they need); the kernel has the rest built in.
PORT_MODULES = ["virtio_pci", "virtio_console"]
# The TPM interface of a --tpm boot (built in on amd64).
TPM_MODULES = ["tpm_tis"]
# The file system of the firmware's variables in an --efi boot.
EFI_MODULES = ["efivarfs"]
# The firmware configuration device's entries under /sys/firmware/qemu_fw_cfg, for a boot with --fw-cfg.
FW_CFG_MODULES = ["qemu_fw_cfg"]
# How long the UEFI firmware of an --efi boot may take to start the kernel, and how long past a program's own
# time limit such a guest may stay silent about it; see boot().
FIRMWARE_LIMIT = 60
FROZEN_MARGIN = 20
# How many times an EFI guest that stopped so boots in all.
EFI_BOOTS = 5
CONSOLE_TAIL = 60
# What guest-init.sh prints on the console just before a program takes over as PID 1, or, in a guest that the
# kernel starts vexmora-init in, just before the program runs as its check unit.
HANDOVER = "vx-init: handing PID 1 to "
CHECKING = "vx-init: checking "


@dataclass
class Arch:
    qemu: str
    deb: str
    console: str
    machine: list
    tpm: str  # the TPM device model of the machine
    firmware: tuple  # the UEFI firmware of an --efi boot: its code and the template of its variable store


ARCHES = {
    "x86_64": Arch("qemu-system-x86_64", "amd64", "ttyS0", ["-machine", "pc"], "tpm-tis",
                   ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd")),
    "aarch64": Arch("qemu-system-aarch64", "arm64", "ttyAMA0", ["-machine", "virt"], "tpm-tis-device",
                    ("/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd")),
}
ARCHES["amd64"] = ARCHES["x86_64"]
ARCHES["arm64"] = ARCHES["aarch64"]


class RunnerError(Exception):
    """A problem with the host's set-up: nothing was booted."""


# ---------------------------------------------------------------------------------------------------------------
# The initramfs: a cpio archive in the kernel's "newc" format, uncompressed (packing costs more than it saves).


class Cpio:
    def __init__(self):
        self.entries = {}  # archive path (no leading '/') -> (mode, data, rdev)

    def _parents(self, path):
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in self.entries:
                self.entries[d] = (stat.S_IFDIR | 0o755, b"", 0)

    def add_dir(self, path, mode=0o755):
        path = path.strip("/")
        self._parents(path)
        self.entries.setdefault(path, (stat.S_IFDIR | mode, b"", 0))

    def add_file(self, path, data, mode=0o644):
        path = path.strip("/")
        self._parents(path)
        self.entries[path] = (stat.S_IFREG | mode, data, 0)

    def add_symlink(self, path, target):
        path = path.strip("/")
        self._parents(path)
        self.entries[path] = (stat.S_IFLNK | 0o777, target.encode(), 0)

    def add_chardev(self, path, major, minor, mode=0o600):
        path = path.strip("/")
        self._parents(path)
        self.entries[path] = (stat.S_IFCHR | mode, b"", os.makedev(major, minor))

    def add_host_path(self, path):
        """Copies a host file to the same path, recreating every symbolic link met on the way (such as /lib64 or
        libasan.so.8 -> libasan.so.8.0.0), so that the dynamic loader and RUNPATHs find it as on the host."""
        path = os.path.normpath(os.path.abspath(path))
        parts = path.strip("/").split("/")
        cur = ""
        for i, part in enumerate(parts):
            cur = cur + "/" + part
            st = os.lstat(cur)
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(cur)
                self.add_symlink(cur, target)
                rest = "/".join(parts[i + 1:])
                resolved = os.path.normpath(os.path.join(os.path.dirname(cur), target))
                return self.add_host_path(os.path.join(resolved, rest) if rest else resolved)
            if stat.S_ISDIR(st.st_mode):
                self.add_dir(cur)
            elif i == len(parts) - 1:
                with open(cur, "rb") as f:
                    self.add_file(cur, f.read(), stat.S_IMODE(st.st_mode))
        return path

    def extract(self, where):
        """Every entry below the directory where, as the kernel unpacks the archive."""
        where = os.path.realpath(where)
        for path in sorted(self.entries):
            mode, data, rdev = self.entries[path]
            target = os.path.join(where, path)
            # An entry below one of the archive's links would land where the link leads, perhaps on the host.
            if not os.path.realpath(os.path.dirname(target)).startswith(where):
                raise RunnerError(f"{path} lies below a link out of the tree")
            if stat.S_ISDIR(mode):
                os.makedirs(target, exist_ok=True)
                os.chmod(target, stat.S_IMODE(mode))
            elif stat.S_ISLNK(mode):
                os.symlink(data.decode(), target)
            elif stat.S_ISCHR(mode):
                os.mknod(target, mode, rdev)
            else:
                with open(target, "wb") as f:
                    f.write(data)
                os.chmod(target, stat.S_IMODE(mode))

    def write(self, f):
        def header(ino, mode, size, rdev, name):
            fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, os.major(rdev), os.minor(rdev), len(name) + 1, 0]
            return b"070701" + b"".join(b"%08X" % v for v in fields) + name + b"\0"

        def pad(n):
            return b"\0" * (-n % 4)

        for ino, path in enumerate(sorted(self.entries), start=1):
            mode, data, rdev = self.entries[path]
            h = header(ino, mode, len(data), rdev, path.encode())
            f.write(h + pad(len(h)) + data + pad(len(data)))
        h = header(0, 0, 0, 0, b"TRAILER!!!")
        f.write(h + pad(len(h)))


def shared_libraries(program, library_path=()):
    """The files the dynamic loader maps for a program, as ldd resolves them on the host, looking in the
    directories of library_path first."""
    env = None
    if library_path:
        env = dict(os.environ, LD_LIBRARY_PATH=":".join(list(library_path) + [os.environ.get("LD_LIBRARY_PATH", "")]))
    r = subprocess.run(["ldd", program], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        if "not a dynamic executable" in r.stdout + r.stderr:
            return []
        raise RunnerError(f"ldd {program} failed: {r.stderr.strip()}")
    libs = []
    for line in r.stdout.splitlines():
        line = line.strip()
        if "=> not found" in line:
            raise RunnerError(f"{program}: shared library not found: {line}")
        m = re.match(r"(?:\S+ => )?(/\S+) \(0x[0-9a-f]+\)$", line)
        if m:
            libs.append(m.group(1))
    return libs


def sysroot_libraries(program, sysroot, libdirs, root=None):
    """The files the dynamic loader maps for a program of another architecture, found as its loader finds them:
    the interpreter and each NEEDED library along the RUNPATH, then the library directories (libdirs, paths in
    the target system) of the installed tree root, if any, and of the system root. Each is (path on the host,
    path in the guest)."""
    found, seen, queue = [], set(), [program]
    while queue:
        elf = queue.pop(0)
        r = subprocess.run(["readelf", "-W", "-d", "-l", elf], capture_output=True, text=True)
        if r.returncode != 0:
            raise RunnerError(f"readelf {elf} failed: {r.stderr.strip()}")
        wanted = []
        m = re.search(r"\[Requesting program interpreter: (\S+)\]", r.stdout)
        if m:
            wanted.append((m.group(1), [os.path.dirname(m.group(1))]))
        runpath = []
        m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]*)\]", r.stdout)
        if m:
            origin = os.path.dirname(os.path.abspath(elf))
            runpath = [d.replace("$ORIGIN", origin) for d in m.group(1).split(":") if d]
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout):
            wanted.append((name, runpath + list(libdirs)))
        for name, dirs in wanted:
            if name in seen:
                continue
            seen.add(name)
            for host, base in library_candidates(name, dirs, runpath, sysroot, root):
                if os.path.exists(host):
                    found.append((host, base))
                    queue.append(host)
                    break
            else:
                raise RunnerError(f"{elf}: shared library {name} is in neither its RUNPATH nor {sysroot}")
    return found


def library_candidates(name, dirs, runpath, sysroot, root):
    """Where a NEEDED library may be on the host, with its path in the guest, in the loader's order."""
    for d in dirs if not os.path.isabs(name) else [os.path.dirname(name)]:
        base = os.path.join(d, os.path.basename(name))
        # RUNPATH entries are the build's own directories, on the host as in the guest.
        if d in runpath:
            yield base, base
            continue
        if root is not None:
            yield root + base, base
        yield sysroot + base, base


def add_from_sysroot(cpio, host, guest):
    """A file of the system root at its path in the guest; the links of the loader's names (libc.so.6 ->
    libc.so.6.x, /lib -> usr/lib) are followed on the host and the file placed under the name asked for."""
    with open(host, "rb") as f:
        cpio.add_file(guest, f.read(), stat.S_IMODE(os.stat(host).st_mode))


# ---------------------------------------------------------------------------------------------------------------
# The kernel


@dataclass
class Kernel:
    image: str
    release: str
    moddir: str


def find_kernel(cache, arch):
    root = os.path.join(cache, arch.deb, "current")
    boot = os.path.join(root, "boot")
    images = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-")) if os.path.isdir(boot) else []
    if not images:
        raise RunnerError(f"no guest kernel in {root}: run scripts/setup.sh (or test/vm/fetch-kernel.sh)")
    release = images[-1][len("vmlinuz-"):]
    for moddir in (os.path.join(root, "lib/modules", release), os.path.join(root, "usr/lib/modules", release)):
        if os.path.exists(os.path.join(moddir, "modules.dep")):
            return Kernel(os.path.join(boot, images[-1]), release, moddir)
    raise RunnerError(f"{root} has no modules.dep for {release}: run test/vm/fetch-kernel.sh again")


def module_load_order(moddir, names):
    """Module files to insmod, each after the modules it needs. Names built into the kernel are skipped."""
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {os.path.basename(p).split(".ko")[0].replace("-", "_"): p for p in deps}
    builtin = set()
    try:
        with open(os.path.join(moddir, "modules.builtin")) as f:
            builtin = {os.path.basename(l.strip()).split(".ko")[0].replace("-", "_") for l in f}
    except FileNotFoundError:
        pass
    order = []

    def visit(path):
        if path in order:
            return
        for d in deps[path]:
            visit(d)
        order.append(path)

    for n in names:
        n = n.replace("-", "_")
        if n in builtin:
            continue
        if n not in by_name:
            raise RunnerError(f"kernel module {n} is neither built in nor in {moddir}")
        visit(by_name[n])
    return order


# ---------------------------------------------------------------------------------------------------------------
# Results


@dataclass
class Result:
    name: str
    passed: bool
    summary: str  # one line: what happened
    output: str = ""
    exit_status: int = None
    timed_out: bool = False
    skipped: list = field(default_factory=list)  # the program's test cases that skipped

    def to_json(self):
        return json.dumps(self.__dict__, indent=1)


@dataclass
class Transcript:
    """What the guest said on its result port."""
    booted: str = None  # kernel release, once init ran
    notes: list = field(default_factory=list)
    started: list = field(default_factory=list)
    results: dict = field(default_factory=dict)  # name -> (status, timed_out, output bytes)
    done: bool = False
    errors: list = field(default_factory=list)  # frames that did not parse or check
    damaged: set = field(default_factory=set)  # programs whose result frames were among them


def parse_transcript(data):
    """Parses the result port's bytes. Anything that breaks the framing is an error, never a result."""
    t = Transcript()
    cur = None  # [name, status, timed_out, size, sha, payload lines]
    for raw in data.split(b"\n"):
        line = raw.decode("ascii", "replace").rstrip("\r")
        if cur is not None and not line.startswith(FRAME):
            cur[5].append(line)
            continue
        if not line:
            continue
        if not line.startswith(FRAME):
            t.errors.append(f"stray line on the result port: {line[:80]!r}")
            continue
        words = line[len(FRAME):].split(" ")
        kind, args = words[0], words[1:]
        if cur is not None and (kind, args) != ("END", [cur[0]]):
            t.errors.append(f"result of {cur[0]} cut short by {line[:80]!r}")
            t.damaged.add(cur[0])
            cur = None
        if kind == "BOOT" and len(args) == 1:
            t.booted = args[0]
        elif kind == "NOTE":
            t.notes.append(" ".join(args))
        elif kind == "START" and len(args) == 1:
            t.started.append(args[0])
        elif kind == "RESULT" and len(args) == 5 and all(re.fullmatch(r"\d+", a) for a in args[1:4]):
            cur = [args[0], int(args[1]), args[2] == "1", int(args[3]), args[4], []]
        elif kind == "END" and cur is not None:
            name, status, timed_out, size, sha, lines = cur
            cur = None
            try:
                output = base64.b64decode("".join(lines), validate=True)
            except binascii.Error:
                t.errors.append(f"result of {name}: output is not valid base64")
                t.damaged.add(name)
                continue
            if len(output) != size or hashlib.sha256(output).hexdigest() != sha:
                t.errors.append(f"result of {name}: output does not match its length and checksum")
                t.damaged.add(name)
                continue
            t.results[name] = (status, timed_out, output)
        elif kind == "DONE" and not args:
            t.done = True
        else:
            t.errors.append(f"malformed frame: {line[:80]!r}")
    if cur is not None:
        t.errors.append(f"result of {cur[0]} cut short")
        t.damaged.add(cur[0])
    return t


def describe_status(status, timed_out, limit):
    if timed_out:
        return f"timed out after {limit} s and was killed"
    if status == 0:
        return "passed"
    if status > 128:
        return f"killed by signal {status - 128} ({signal_name(status - 128)})"
    return f"failed: exit status {status}"


def signal_name(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return "unknown signal"


def console_tail(console, n=CONSOLE_TAIL):
    lines = console.splitlines()
    return "\n".join(lines[-n:])


def console_after_handover(console, name):
    """A PID 1 program, or the check unit of a guest that vexmora-init booted, writes to the console: its output
    is what follows the handover or the start of the check."""
    for marker in (f"{HANDOVER}{name}\n", f"{CHECKING}{name}\n"):
        if marker in console:
            return console.split(marker, 1)[1]
    return console


# GoogleTest's summary at the end of a run lists the cases that skipped, one a line, after this header.
SKIPPED_HEADER = re.compile(r"^\[  SKIPPED \] \d+ tests?, listed below:$", re.M)
SKIPPED_CASE = re.compile(r"\[  SKIPPED \] (\S+)")


def skipped_cases(output):
    """The cases a GoogleTest program's summary lists as skipped."""
    m = None
    for m in SKIPPED_HEADER.finditer(output):
        pass
    if m is None:
        return []
    cases = []
    for line in output[m.end():].lstrip("\n").splitlines():
        c = SKIPPED_CASE.fullmatch(line.rstrip("\r"))
        if not c:
            break
        cases.append(c.group(1))
    return cases


def panic_line(console):
    m = re.search(r"^.*Kernel panic - not syncing:.*$", console, re.M)
    return m.group(0).strip() if m else None


def judge(names, t, console, ended, limit, pid1, expect_console=()):
    """Turns a transcript into one result per program and a verdict on the boot itself (None when it was sound).
    `ended` says how qemu ended: "exited" (the guest powered off or rebooted), "timeout" or an error text.
    `expect_console`: texts the console must hold once the guest has ended, which tell how it ended."""
    results = {}
    for name, (status, timed_out, output) in t.results.items():
        if name not in names:
            t.errors.append(f"result for a program that was not asked for: {name}")
            continue
        text = output.decode("utf-8", "replace")
        if pid1:
            # A program that was PID 1 wrote to the console; its status came over the port.
            text = console_after_handover(console, name)
        results[name] = Result(name, status == 0 and not timed_out, describe_status(status, timed_out, limit), text,
                               status, timed_out, skipped_cases(text))

    panic = panic_line(console)
    if ended == "timeout":
        why = "the guest did not finish in time"
    elif panic:
        why = f"the guest kernel panicked ({panic})"
    elif ended != "exited":
        why = ended
    elif t.booted is None:
        why = "the guest's init never reported (it failed before opening the result port)"
    elif not t.done:
        why = "the guest powered off before it reported every program"
    else:
        missing = [e for e in expect_console if e not in console]
        why = f"the guest ended without {missing[0]!r} on its console" if missing else None
    if t.errors:
        damaged = "the result port carried damaged frames: " + "; ".join(t.errors)
        why = f"{why}; {damaged}" if why else damaged
    running = [n for n in t.started if n not in results]
    for name in names:
        if name in results:
            continue
        if name in t.damaged:
            summary = f"its result came back damaged: {why}"
            output = console_tail(console)
        elif name in running:
            if pid1 and panic and "Attempted to kill init" in panic:
                summary = f"died as PID 1: {panic}"
            else:
                summary = f"did not finish: {why or 'no result came back'}"
            output = console_after_handover(console, name) if pid1 else console_tail(console)
        else:
            summary = f"was not run: {why or 'no result came back'}"
            output = console_tail(console)
        results[name] = Result(name, False, summary, output)
    return results, why


# ---------------------------------------------------------------------------------------------------------------
# Booting


# The guest mounts its own file systems here, hiding what the initramfs has there (guest-init.sh carries what it
# has in /run and /tmp over).
HIDDEN = ("/proc", "/sys", "/dev", "/vx")


def add_from_host(cpio, path):
    real = os.path.realpath(path)
    if any(real == h or real.startswith(h + "/") for h in HIDDEN):
        raise RunnerError(f"{path} is under {', '.join(HIDDEN)}, which the guest mounts over: move the build")
    cpio.add_host_path(path)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def add_root(cpio, root, sysroot=None, arch="x86_64"):
    """An installed tree (what `cmake --install` put below a DESTDIR): each of its directories, files and symbolic
    links at its path in the guest, and the libraries its programs and libraries need that it lacks, from the host
    (or the system root) at their paths there. The tree's own library directories come first, as the guest's
    loader searches them."""
    root = os.path.normpath(os.path.abspath(root))
    if not os.path.isdir(root):
        raise RunnerError(f"--root {root}: no such directory (is it installed?)")
    libdirs = sysroot_library_dirs(arch)
    elves = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        guest = "/" if rel == "." else "/" + rel
        for name in dirnames + filenames:
            host, path = os.path.join(dirpath, name), os.path.join(guest, name)
            st = os.lstat(host)
            if stat.S_ISLNK(st.st_mode):
                cpio.add_symlink(path, os.readlink(host))
            elif stat.S_ISDIR(st.st_mode):
                cpio.add_dir(path, stat.S_IMODE(st.st_mode))
            elif stat.S_ISREG(st.st_mode):
                with open(host, "rb") as f:
                    cpio.add_file(path, f.read(), stat.S_IMODE(st.st_mode))
                if is_elf(host):
                    elves.append(host)
    inside = root + "/"
    for elf in elves:
        if sysroot is None:
            for lib in shared_libraries(elf, [root + d for d in libdirs]):
                if not os.path.realpath(lib).startswith(inside):
                    add_from_host(cpio, lib)
            continue
        for host, guest in sysroot_libraries(elf, sysroot, libdirs, root):
            if not host.startswith(inside):
                add_from_sysroot(cpio, host, guest)


def add_module_tree(cpio, kernel, names):
    """The files of the modules names (and of those they need) at /lib/modules/<release> as the kernel package
    has them, with its lists of built-in and ordered modules, unindexed and not loaded: for programs in the
    guest that index and load modules themselves."""
    cpio.add_host_path("/lib")  # a link to usr/lib on a merged /usr: the files go where it leads
    base = os.path.join(os.path.realpath("/lib"), "modules", kernel.release)
    for rel in module_load_order(kernel.moddir, names) + ["modules.builtin", "modules.order"]:
        with open(os.path.join(kernel.moddir, rel), "rb") as f:
            cpio.add_file(os.path.join(base, rel), f.read())


def sysroot_library_dirs(arch):
    """Where the loader of a Debian system's programs looks once RUNPATH has not found a library."""
    return [f"/lib/{arch}-linux-gnu", f"/usr/lib/{arch}-linux-gnu", "/lib", "/usr/lib"]


# The units of a guest that the kernel starts vexmora-init in: the set-up guest-init.sh does for it (the test's
# modules, the result port), wanted by the default target as the program's check unit is (guest-layout.h).
GUEST_UNIT = """[Unit]
Description=Guest Set-up
DefaultDependencies=no
Before=sysinit.target

[Service]
Type=oneshot
RemainAfterExit=yes
StandardOutput=tty
StandardError=tty
ExecStart=/vx/init guest
"""


def add_busybox_applets(cpio, busybox):
    """busybox's applets as links next to it, where a guest without guest-init.sh's set-up finds them on PATH;
    files put there later (the tools) take their place."""
    r = subprocess.run([busybox, "--list"], capture_output=True, text=True)
    if r.returncode != 0:
        raise RunnerError(f"{busybox} --list failed: {r.stderr.strip()}")
    where = os.path.dirname(os.path.realpath(busybox))
    for applet in r.stdout.split():
        if applet != "busybox":
            cpio.add_symlink(os.path.join(where, applet), "busybox")


def lay_out(program, env, tools):
    """The files the program's guest boots with: the program writes them below a scratch root on the host
    ("--vx-lay-out", guest-layout.h), in the guest's environment, told which host programs the guest holds. The
    scratch directory, to add and remove."""
    out = tempfile.mkdtemp(prefix="vx-vm-layout-")
    env = dict(os.environ, **dict(kv.split("=", 1) for kv in env), VX_VM_TOOLS=" ".join(tools))
    r = subprocess.run([program, "--vx-lay-out", out], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        shutil.rmtree(out, ignore_errors=True)
        raise RunnerError(f"{program} --vx-lay-out failed (status {r.returncode}): {(r.stdout + r.stderr).strip()}")
    return out


def build_initramfs(path, *args, **kwargs):
    """The guest's archive (guest_archive()) as the initramfs at path."""
    cpio = guest_archive(*args, **kwargs)
    with open(path, "wb") as f:
        cpio.write(f)


def guest_archive(programs, kernel, mode, env, limit, tpm=False, add_dirs=(), modules=(), efi=False,
                  tools=(), module_files=(), sysroot=None, arch="x86_64", busybox="/bin/busybox", root=None):
    """What the guest holds, as a Cpio. With sysroot, the programs and tools are another architecture's: their
    libraries come from it. `root`: an installed tree the guest holds at its paths (add_root). Mode "init": the
    kernel starts vexmora-init, the program's lay-out and check unit come with it, and guest-init.sh is a tool of
    its units."""
    cpio = Cpio()

    def add_with_libraries(program):
        add_from_host(cpio, program)
        if sysroot is None:
            for f in shared_libraries(program):
                add_from_host(cpio, f)
            return
        for host, guest in sysroot_libraries(program, sysroot, sysroot_library_dirs(arch)):
            add_from_sysroot(cpio, host, guest)

    for d in ("proc", "sys", "dev", "run", "tmp", "vx", "root"):
        cpio.add_dir(d)
    # The test sandbox makes its scratch below /var/tmp, which the programs copied in bring only when the build
    # lies below it.
    cpio.add_dir("var/tmp", 0o1777)
    # The kernel opens /dev/console for init before anything is mounted.
    cpio.add_chardev("dev/console", 5, 1)
    # guest-init.sh runs as "#!/bin/busybox sh".
    if not os.path.exists(busybox):
        raise RunnerError(f"busybox is missing at {busybox}: run scripts/setup.sh (package busybox-static)")
    if busybox == "/bin/busybox":
        for f in [busybox] + shared_libraries(busybox):
            cpio.add_host_path(f)
    else:
        with open(busybox, "rb") as f:
            cpio.add_file("bin/busybox", f.read(), 0o755)
    with open(GUEST_INIT, "rb") as f:
        cpio.add_file("vx/init", f.read(), 0o755)
    if mode == "init":
        add_busybox_applets(cpio, busybox)
        cpio.add_dir("vx/out")
        cpio.add_file("etc/vexmora/system/vx-guest.service", GUEST_UNIT.encode())
        cpio.add_symlink("etc/vexmora/system/default.target.wants/vx-guest.service", "../vx-guest.service")
        # The check unit's environment (guest-layout.h).
        cpio.add_file("vx/check.env", "".join(f"{kv}\n" for kv in env).encode())

    conf = [f"mode {mode}", f"timeout {limit}"]
    modules = PORT_MODULES + (TPM_MODULES if tpm else []) + list(modules) + (EFI_MODULES if efi else [])
    for m in module_load_order(kernel.moddir, modules):
        base = os.path.basename(m)
        with open(os.path.join(kernel.moddir, m), "rb") as f:
            cpio.add_file(f"vx/modules/{base}", f.read())
        conf.append(f"module {base}")
    if module_files:
        add_module_tree(cpio, kernel, module_files)
    for kv in env:
        conf.append(f"env {kv}")
    # Libraries the programs open at run time, which ldd cannot know of.
    for d in add_dirs:
        for entry in sorted(os.listdir(d)):
            if os.path.isfile(os.path.join(d, entry)):
                add_from_host(cpio, os.path.join(d, entry))
    # Peer programs the tests run, with their libraries, not run themselves.
    for t in tools:
        add_with_libraries(t)
    if root is not None:
        add_root(cpio, root, sysroot, arch)
    for p in programs:
        add_with_libraries(p)
        conf.append(f"program {program_name(p)} {os.path.abspath(p)}")
        if mode == "init":
            layout = lay_out(p, env, tools)
            try:
                add_root(cpio, layout, sysroot, arch)
            finally:
                shutil.rmtree(layout, ignore_errors=True)
    cpio.add_file("vx/boot.conf", ("\n".join(conf) + "\n").encode())
    return cpio


def program_name(path):
    name = os.path.basename(path)
    if not NAME_RE.match(name):
        raise RunnerError(f"program name {name!r} is not usable in a result frame")
    return name


class SoftwareTpm:
    """An swtpm for the guest's TPM, on a fresh state, reached by qemu over a control socket that exists before
    swtpm runs (so qemu never waits for it)."""

    def __init__(self, arch):
        self.dir = tempfile.mkdtemp(prefix="vx-vm-tpm-")
        self.socket_path = os.path.join(self.dir, "ctrl.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.socket_path)
        self.listener.listen(1)
        swtpm = shutil.which("swtpm")
        if not swtpm:
            raise RunnerError("swtpm is missing: run scripts/setup.sh")
        fd = self.listener.fileno()
        self.process = subprocess.Popen(
            [swtpm, "socket", "--tpm2", "--tpmstate", f"dir={self.dir}", "--ctrl", f"type=unixio,fd={fd}",
             "--terminate", "--log", f"file={self.dir}/swtpm.log"],
            pass_fds=[fd], stdin=subprocess.DEVNULL)
        self.qemu_args = ["-chardev", f"socket,id=vxtpm,path={self.socket_path}",
                          "-tpmdev", "emulator,id=vxtpm0,chardev=vxtpm", "-device", f"{arch.tpm},tpmdev=vxtpm0"]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.listener.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def firmware_args(arch, out):
    """UEFI firmware for the guest, with a fresh copy of its variable store in out: the guest may write it."""
    code, template = arch.firmware
    for f in (code, template):
        if not os.path.exists(f):
            raise RunnerError(f"the UEFI firmware {f} is missing: run scripts/setup.sh")
    store = os.path.join(out, "efivars.fd")
    shutil.copyfile(template, store)
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,unit=1,file={store}"]


# A probe boots the guest's kernel alone under KVM and under emulation side by side. A kernel with no root to mount
# runs to its end (a panic, and with -no-reboot qemu exits) within seconds; KVM is used only when its boot ends
# first. /dev/kvm opening and answering is not enough: a nested KVM may be served by a hypervisor of its own in
# software whose kernel-mode code runs hundreds of times slower than emulation, or start no guest at all.
KVM_PROBE_LIMIT = 120
KVM_GET_API_VERSION = 0xAE00
KVM_GET_SUPPORTED_CPUID = 0xC008AE05  # _IOWR(KVMIO, 0x05, struct kvm_cpuid2)
# The processor features of x86-64's baseline, which every amd64 kernel and program may use: (leaf, register
# (0 eax … 3 edx), bit). Without them KVM is of no use to the guest.
X86_BASELINE = {"fpu": (1, 3, 0), "tsc": (1, 3, 4), "msr": (1, 3, 5), "pae": (1, 3, 6), "cx8": (1, 3, 8),
                "cmov": (1, 3, 15), "mmx": (1, 3, 23), "fxsr": (1, 3, 24), "sse": (1, 3, 25), "sse2": (1, 3, 26),
                "syscall": (0x80000001, 3, 11), "lm": (0x80000001, 3, 29)}


def kvm_supported_cpuid(fd):
    """KVM's processor features: {leaf: (eax, ebx, ecx, edx)} of sub-leaf 0."""
    n = 256
    buf = bytearray(struct.pack("II", n, 0) + bytes(40 * n))
    fcntl.ioctl(fd, KVM_GET_SUPPORTED_CPUID, buf)
    leaves = {}
    for i in range(struct.unpack_from("I", buf)[0]):
        leaf, index, _, *regs = struct.unpack_from("7I", buf, 8 + 40 * i)
        if index == 0:
            leaves.setdefault(leaf, tuple(regs))
    return leaves


def missing_features(leaves, table):
    return [name for name, (leaf, reg, bit) in table.items() if not leaves.get(leaf, (0, 0, 0, 0))[reg] >> bit & 1]


def probe_boot_command(arch, kernel, accel, console):
    """qemu booting the kernel alone under accel, its console into the file console."""
    return [shutil.which(arch.qemu) or arch.qemu, "-accel", accel, *machine_args(arch, accel), "-cpu", "max",
            "-smp", "1", "-m", "256", "-nodefaults", "-nographic", "-no-reboot", "-kernel", kernel.image,
            "-append", f"console={arch.console} panic=-1", "-chardev", f"file,id=con,path={console}",
            "-serial", "chardev:con"]


def kernel_ended(console_log):
    with open(console_log, "rb") as f:
        return b"Kernel panic" in f.read()


def race_probe_boots(kvm, emulated, limit=KVM_PROBE_LIMIT):
    """Runs the two probe boots, each (command, console log), side by side until KVM's ends, emulation's ends
    first, or limit seconds passed: None when KVM's ran the kernel to its end first, else why KVM is of no use."""
    t0 = time.monotonic()
    boots = {}
    try:
        for name, (cmd, console) in (("kvm", kvm), ("tcg", emulated)):
            open(console, "wb").close()
            boots[name] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE)
        while True:
            took = time.monotonic() - t0
            if boots["kvm"].poll() is not None:
                if kernel_ended(kvm[1]):
                    return None
                err = boots["kvm"].stderr.read().decode(errors="replace").strip()
                return f"its probe boot ended before the guest's kernel did (qemu's status " \
                       f"{boots['kvm'].returncode}{': ' + err if err else ''})"
            if boots["tcg"].poll() is not None and kernel_ended(emulated[1]):
                spoke = kernel_spoke(kvm[1])
                return f"it is slower than emulation (in a probe boot the guest's kernel ran to its end in " \
                       f"{took:.1f} s emulated, and under KVM had {'not' if spoke else 'printed nothing'} by then)"
            if took > limit:
                return f"the guest's kernel did not run to its end within {limit} s of a probe boot"
            time.sleep(0.1)
    finally:
        for p in boots.values():
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stderr.close()


def kvm_unusable(arch, kernel, out):
    """Why KVM cannot run this guest, or None when it can."""
    if ARCHES.get(platform.machine()) is not arch:
        return "the guest's architecture is not the host's"
    try:
        fd = os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        return f"/dev/kvm does not open: {e.strerror}"
    try:
        if fcntl.ioctl(fd, KVM_GET_API_VERSION) != 12:
            return "/dev/kvm speaks another API version"
        if arch is ARCHES["x86_64"]:
            missing = missing_features(kvm_supported_cpuid(fd), X86_BASELINE)
            if missing:
                return f"KVM's processor lacks x86-64's {', '.join(missing)}"
    except OSError as e:
        return f"/dev/kvm refuses its queries: {e.strerror}"
    finally:
        os.close(fd)
    boots = [(probe_boot_command(arch, kernel, accel, console), console)
             for accel, console in (("kvm", os.path.join(out, "kvm-probe-console.log")),
                                    ("tcg", os.path.join(out, "tcg-probe-console.log")))]
    return race_probe_boots(*boots)


def probe_key(arch, kernel):
    """What the probe's answer holds for: this boot of the host, its KVM device, the guest's kernel and qemu."""
    def stamp(path):
        try:
            st = os.stat(path)
            return [os.path.realpath(path), st.st_mtime_ns, st.st_size]
        except OSError:
            return [path]
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot_id = f.read().strip()
    try:
        kvm = os.stat("/dev/kvm").st_rdev
    except OSError:
        kvm = None
    return [boot_id, kvm, stamp(kernel.image), stamp(shutil.which(arch.qemu) or arch.qemu)]


def cached_kvm_unusable(arch, kernel, out, cache):
    """kvm_unusable(), probed once for every boot that shares the cache file (the boots of one test run); boots
    that start together wait for the first one's probe."""
    if not cache:
        return kvm_unusable(arch, kernel, out)
    os.makedirs(os.path.dirname(os.path.abspath(cache)), exist_ok=True)
    key = probe_key(arch, kernel)
    with open(cache + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(cache) as f:
                known = json.load(f)
            if known.get("key") == key:
                return known["why"]
        except (OSError, ValueError, KeyError):
            pass
        why = kvm_unusable(arch, kernel, out)
        with open(cache + ".tmp", "w") as f:
            json.dump({"key": key, "why": why}, f)
        os.replace(cache + ".tmp", cache)
        return why


def accelerator(arch, kernel, out, cache=None):
    """The guest's accelerator and why: KVM when it is usable (the guest's architecture is the host's, /dev/kvm
    opens, and a probe boot of the guest's kernel runs to its end under KVM before the same boot emulated does),
    else software emulation. VX_VM_ACCEL=tcg forces
    emulation, VX_VM_ACCEL=kvm forces KVM and fails when it is unusable."""
    forced = os.environ.get("VX_VM_ACCEL", "")
    if forced not in ("", "kvm", "tcg"):
        raise RunnerError(f"VX_VM_ACCEL={forced}: expected kvm or tcg")
    if forced == "tcg":
        return "tcg", "VX_VM_ACCEL=tcg"
    why = cached_kvm_unusable(arch, kernel, out, cache)
    if forced == "kvm":
        if why:
            raise RunnerError(f"VX_VM_ACCEL=kvm, but KVM is unusable: {why}")
        return "kvm", "VX_VM_ACCEL=kvm"
    return ("tcg", f"KVM is unusable: {why}") if why else ("kvm", "usable")


def boot_files(args, arch):
    """What a boot of the runner starts from: the kernel, the initramfs, console and port logs it writes below
    --out, and the accelerator with why it was chosen."""
    kernel = find_kernel(args.cache, arch)
    accel, accel_why = accelerator(arch, kernel, args.out, args.accel_cache)
    return (kernel, os.path.join(args.out, "initramfs.cpio"), os.path.join(args.out, "console.log"),
            os.path.join(args.out, "results.port"), accel, accel_why)


def machine_args(arch, accel):
    # Under KVM the virt machine takes the host's interrupt controller, which may have no GICv2 emulation.
    return ["-machine", "virt,gic-version=max"] if accel == "kvm" and arch is ARCHES["aarch64"] else arch.machine


def qemu_command(arch, accel, kernel, initramfs, console_log, port_log, smp, memory, quiet=True, append=(),
                 init="/vx/init"):
    qemu = shutil.which(arch.qemu)
    if not qemu:
        raise RunnerError(f"{arch.qemu} is missing: run scripts/setup.sh")
    cmdline = f"console={arch.console} rdinit={init} panic=-1 oops=panic" + (" quiet" if quiet else "")
    cmdline = " ".join([cmdline, *append])
    return [qemu, "-accel", accel, *machine_args(arch, accel), "-cpu", "max", "-smp", str(smp), "-m", str(memory),
            "-nodefaults", "-nographic", "-no-reboot",
            "-kernel", kernel.image, "-initrd", initramfs, "-append", cmdline,
            "-chardev", f"file,id=con,path={console_log}", "-serial", "chardev:con",
            "-device", "virtio-serial-pci",
            "-chardev", f"file,id=vxres,path={port_log}",
            "-device", "virtserialport,chardev=vxres,name=vx.results"]


# How long a guest that must freeze has to stay up once its console said why.
STAYS = 3


def run_qemu(cmd, timeout, tpm, console_log, kernel_within=None, port_log=None, frozen_after=None, stays_on=None):
    """Runs one boot; says how qemu ended, as judge() takes it, or "silent" when the kernel printed nothing
    within kernel_within seconds, or "frozen" when a program has been started for frozen_after seconds
    without a result (beyond its own time limit, after which the guest kills it and reports), or "stayed" when
    the console held the text stays_on and the guest was still up STAYS seconds later."""
    if tpm:
        cmd = cmd + tpm.qemu_args
    t0 = time.monotonic()
    port_seen, port_changed = b"", t0
    said = None  # when the console held stays_on
    try:
        with subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE) as p:
            # stderr is read only at the end: qemu writes little there, far below a pipe's capacity.
            while p.poll() is None:
                now = time.monotonic() - t0
                ended = None
                if now > timeout:
                    ended = "timeout"
                elif kernel_within is not None and now > kernel_within:
                    if not kernel_spoke(console_log):
                        ended = "silent"
                    kernel_within = None
                elif stays_on is not None:
                    if said is None:
                        with open(console_log, "rb") as f:
                            if stays_on.encode() in f.read().replace(b"\r\n", b"\n"):
                                said = time.monotonic()
                    elif time.monotonic() - said > STAYS:
                        ended = "stayed"
                elif frozen_after is not None:
                    with open(port_log, "rb") as f:
                        port = f.read()
                    if port != port_seen:
                        port_seen, port_changed = port, time.monotonic()
                    elif waiting_for_result(port) and time.monotonic() - port_changed > frozen_after:
                        ended = "frozen"
                if ended:
                    p.kill()
                    p.wait()
                    return ended
                time.sleep(0.2)
            err = p.stderr.read()
            return "exited" if p.returncode == 0 else \
                f"qemu failed (exit status {p.returncode}): {err.decode(errors='replace').strip()}"
    finally:
        if tpm:
            tpm.close()


def waiting_for_result(port):
    """Whether the last frame on the result port started a program."""
    frames = [l for l in port.split(b"\n") if l.startswith(b"VXVM1 ")]
    return bool(frames) and frames[-1].startswith(b"VXVM1 START ")


def kernel_spoke(console_log):
    with open(console_log, "rb") as f:
        return b"Linux version" in f.read()


def boot(args):
    arch = ARCHES.get(args.arch)
    if arch is None:
        raise RunnerError(f"no guest set-up for architecture {args.arch}")
    if args.frozen_with:
        return boot_frozen(args, arch)
    if not args.programs:
        raise RunnerError("a boot runs at least one program")
    # A program that vexmora-init runs as its check unit is judged as a PID 1 program: by its output on the console.
    pid1 = args.pid1 or bool(args.init)
    if pid1 and len(args.programs) != 1:
        raise RunnerError("a PID 1 boot runs exactly one program")
    if args.init and not args.root:
        raise RunnerError("--init boots an installed tree: give it with --root")
    names = [program_name(p) for p in args.programs]
    if len(set(names)) != len(names):
        raise RunnerError("two programs of one boot share a name")
    os.makedirs(args.out, exist_ok=True)
    # Results of an earlier boot must never pass for this one's.
    for n in names:
        try:
            os.unlink(os.path.join(args.out, n + ".json"))
        except FileNotFoundError:
            pass

    kernel, initramfs, console_log, port_log, accel, accel_why = boot_files(args, arch)
    t0 = time.monotonic()
    mode = "init" if args.init else "pid1" if pid1 else "shared"
    build_initramfs(initramfs, args.programs, kernel, mode, guest_environment(args.env, accel),
                    args.program_timeout,
                    args.tpm, args.add_dir, args.module + (FW_CFG_MODULES if args.fw_cfg else []), args.efi,
                    args.tool, args.module_file, root=args.root)
    # vexmora-init's lines must not be dropped by the kernel log's rate limit before the check reads them.
    append = args.append + (["printk.devkmsg=on"] if args.init else [])
    cmd = qemu_command(arch, accel, kernel, initramfs, console_log, port_log, args.smp, args.memory, quiet=not args.efi,
                       append=append, init=args.init or "/vx/init")
    for d in args.disk:
        if not os.path.isfile(d):
            raise RunnerError(f"--disk {d}: no such image")
        # The guest's /dev/vda onward, in order; qemu writes back what the guest wrote before it exits.
        cmd += ["-drive", f"file={os.path.abspath(d)},format=raw,if=virtio,cache=writeback"]
    timeout = args.timeout or 60 + args.program_timeout * len(names)
    if args.efi:
        cmd += firmware_args(arch, args.out)
    for d in args.device:
        cmd += ["-device", d]
    for t in args.smbios:
        cmd += ["-smbios", t]
    for t in args.fw_cfg:
        cmd += ["-fw_cfg", t]
    if args.share:
        if "," in args.share:
            raise RunnerError(f"--share {args.share}: qemu cannot take a path with a comma")
        cmd += ["-fsdev", f"local,id=vxshare,path={args.share},security_model=none,readonly=on",
                "-device", "virtio-9p-pci,fsdev=vxshare,mount_tag=vx.share"]
    # Under emulation on a loaded machine an EFI guest has, now and then, stopped for good: its firmware never
    # started the kernel, or the whole guest froze while a program ran (the guest's own limit for the program never
    # fired, and its kernel said nothing for minutes), three boots running at times; otherwise such boots take
    # seconds. These boots keep the kernel's messages, so that the console shows where it stopped, and a boot that
    # stopped so starts again, up to EFI_BOOTS in all, in the time left.
    watch = {"kernel_within": FIRMWARE_LIMIT, "port_log": port_log,
             "frozen_after": args.program_timeout + FROZEN_MARGIN} if args.efi else {}
    stops = []
    for attempt in range(EFI_BOOTS if args.efi else 1):
        if attempt:
            print("vm: the firmware did not start the kernel" if stops[-1] == "silent" else "vm: the guest froze",
                  "; booting once more", sep="")
            firmware_args(arch, args.out)  # a fresh variable store
        for f in (console_log, port_log):
            open(f, "wb").close()
        ended = run_qemu(cmd, timeout - (time.monotonic() - t0), SoftwareTpm(arch) if args.tpm else None,
                         console_log, **watch)
        if ended not in ("silent", "frozen"):
            break
        stops.append(ended)
    else:
        if stops:
            ended = f"the guest stopped {len(stops)} times: " + ", ".join(
                "its firmware never started the kernel" if e == "silent" else "it froze while a program ran"
                for e in stops)
    elapsed = time.monotonic() - t0

    with open(console_log, "rb") as f:
        # The firmware clears the screen with escape sequences, and the console ends lines with "\r\n": keep text.
        console = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        console = re.sub(r"\x1b(\[[0-9;?]*[A-Za-z]|c)", "", console)
    with open(port_log, "rb") as f:
        transcript = parse_transcript(f.read())
    results, why = judge(names, transcript, console, ended, args.program_timeout, pid1, args.expect_console)
    if ended == "timeout":
        why = f"{why} (host time limit {timeout} s)"
    for n in names:
        with open(os.path.join(args.out, n + ".json"), "w") as f:
            f.write(results[n].to_json())

    print(f"vm: booted {kernel.release} ({args.arch}, {accel}: {accel_why}) in {elapsed:.1f} s; results in {args.out}")
    for note in transcript.notes:
        print(f"vm: note from the guest: {note}")
    for n in names:
        skipped = results[n].skipped if results[n].passed else []
        print(f"vm: {n}: {results[n].summary}" + (f"; skipped: {', '.join(skipped)}" if skipped else ""))
    if why:
        print(f"vm: boot failed: {why}")
        if args.command == "boot":  # "run" shows the console with each program's result
            print(f"vm: last lines of the guest console ({console_log}):")
            print(console_tail(console))
        return 1
    return 0


def boot_frozen(args, arch):
    """A boot whose PID 1 (--init) must freeze before anything else runs: it passes once the console holds the
    text --frozen-with names and the guest stays up after it, neither ended nor panicked."""
    if not args.init or not args.root or args.programs:
        raise RunnerError("--frozen-with boots the --init of a --root tree alone, without programs")
    os.makedirs(args.out, exist_ok=True)
    kernel, initramfs, console_log, port_log, accel, accel_why = boot_files(args, arch)
    t0 = time.monotonic()
    build_initramfs(initramfs, [], kernel, "init", guest_environment(args.env, accel), args.program_timeout,
                    tools=args.tool, root=args.root)
    cmd = qemu_command(arch, accel, kernel, initramfs, console_log, port_log, args.smp, args.memory,
                       append=args.append + ["printk.devkmsg=on"], init=args.init)
    for f in (console_log, port_log):
        open(f, "wb").close()
    ended = run_qemu(cmd, args.timeout or 60, None, console_log, stays_on=args.frozen_with)
    with open(console_log, "rb") as f:
        console = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
    print(f"vm: booted {kernel.release} ({args.arch}, {accel}: {accel_why}) in {time.monotonic() - t0:.1f} s; "
          f"results in {args.out}")
    if ended == "stayed":
        print(f"vm: the guest froze, its console saying {args.frozen_with!r}")
        return 0
    panic = panic_line(console)
    why = f"the guest kernel panicked ({panic})" if panic else \
        "the guest did not freeze in time" if ended == "timeout" else f"the guest ended ({ended})"
    print(f"vm: boot failed: {why} without {args.frozen_with!r} on its console and staying up after it")
    print(console_tail(console))
    return 1


# The exit status of a report whose program passed with cases skipped: CTest's SKIP_RETURN_CODE of the VM tests.
SKIPPED_STATUS = 77


def guest_environment(env, accel):
    """The programs' environment: the accelerator they run under (VX_VM_ACCEL), and CI's marker, so that a skip
    for a peer the set-up installs fails CI in the guest as it does on the host (test/support/missing-peer.h)."""
    env = [*env, f"VX_VM_ACCEL={accel}"]
    ci = os.environ.get("CI")
    if ci is not None and "\n" not in ci and not any(kv.startswith("CI=") for kv in env):
        env.append(f"CI={ci}")
    return env


def report(out, name):
    """0 when the program passed, SKIPPED_STATUS when it passed with cases skipped, else 1."""
    try:
        with open(os.path.join(out, name + ".json")) as f:
            r = json.load(f)
    except FileNotFoundError:
        print(f"vm: {name}: no result in {out}: the boot that runs it did not take place")
        return 1
    sys.stdout.write(r["output"])
    if r["output"] and not r["output"].endswith("\n"):
        sys.stdout.write("\n")
    skipped = r.get("skipped", [])
    print(f"vm: {name}: {r['summary']}" + (f"; skipped: {', '.join(skipped)}" if r["passed"] and skipped else ""))
    if not r["passed"]:
        return 1
    return SKIPPED_STATUS if skipped else 0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)
    for c in ("boot", "run"):
        s = sub.add_parser(c)
        s.add_argument("--out", required=True, help="directory for the results, console log and initramfs")
        s.add_argument("--arch", default=os.uname().machine, help="the build's architecture (x86_64, aarch64)")
        s.add_argument("--cache", default="/var/cache/vexmora-vm", help="where fetch-kernel.sh unpacked the kernel")
        s.add_argument("--pid1", action="store_true", help="the one program becomes PID 1 of the boot")
        s.add_argument("--init", metavar="PATH",
                       help="the kernel starts PATH (vexmora-init of the --root tree) as the first process; the one "
                            "program lays its files out and runs as its check unit")
        s.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                       help="environment of the programs in the guest")
        s.add_argument("--program-timeout", type=int, default=60, metavar="S",
                       help="time limit of each program in the guest")
        s.add_argument("--timeout", type=int, default=0, metavar="S",
                       help="time limit of the whole boot (default: 60 s plus each program's limit)")
        s.add_argument("--tpm", action="store_true", help="give the guest a TPM 2.0 backed by a fresh swtpm")
        s.add_argument("--module", action="append", default=[], metavar="NAME",
                       help="a kernel module the programs need, loaded with what it depends on before they run")
        s.add_argument("--module-file", action="append", default=[], metavar="NAME",
                       help="put the files of a kernel module (and those it needs) at /lib/modules/<release>, "
                            "unindexed and not loaded")
        s.add_argument("--device", action="append", default=[], metavar="MODEL",
                       help="give the guest this qemu device model (e.g. i6300esb, a watchdog)")
        s.add_argument("--smbios", action="append", default=[], metavar="FIELDS",
                       help="give the guest this SMBIOS structure (qemu's -smbios, e.g. type=11,value=a)")
        s.add_argument("--fw-cfg", action="append", default=[], metavar="FIELDS",
                       help="give the guest this firmware configuration entry (qemu's -fw_cfg, e.g. "
                            "name=opt/io.vexmora.credentials/a,string=b), with the module that shows it in sysfs")
        s.add_argument("--share", metavar="DIR",
                       help="export DIR read-only to the guest over virtio-9p, with the mount tag vx.share")
        s.add_argument("--efi", action="store_true",
                       help="boot through UEFI firmware (on a fresh variable store), with efivarfs mounted")
        s.add_argument("--add-dir", action="append", default=[], metavar="DIR",
                       help="put the files of DIR into the guest at their host paths (libraries opened at run time)")
        s.add_argument("--tool", action="append", default=[], metavar="PATH",
                       help="put the host program or library PATH and the libraries it needs into the guest")
        s.add_argument("--root", metavar="DIR",
                       help="put the installed tree DIR (a DESTDIR) into the guest at its paths, with the libraries "
                            "its programs need")
        s.add_argument("--append", action="append", default=[], metavar="WORD",
                       help="add WORD to the guest kernel's command line")
        s.add_argument("--disk", action="append", default=[], metavar="IMAGE",
                       help="give the guest the raw IMAGE as a virtio disk (/dev/vda, /dev/vdb, ...)")
        s.add_argument("--expect-console", action="append", default=[], metavar="TEXT",
                       help="fail the boot unless the console holds TEXT when the guest has ended (how it ended)")
        s.add_argument("--accel-cache", metavar="FILE",
                       help="keep the answer of the KVM probe in FILE for the other boots of the run")
        s.add_argument("--smp", type=int, default=2)
        s.add_argument("--memory", type=int, default=1024, metavar="MIB")
        s.add_argument("--frozen-with", metavar="TEXT",
                       help="boot only the --init, which must freeze: pass once the console holds TEXT and the guest "
                            "stays up after it")
        s.add_argument("programs", nargs="*")
    s = sub.add_parser("report")
    s.add_argument("--out", required=True)
    s.add_argument("name")
    args = p.parse_args(argv)
    for kv in getattr(args, "env", []):
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=[^\n]*", kv):
            p.error(f"--env {kv!r}: expected NAME=VALUE on one line")

    try:
        if args.command == "report":
            return report(args.out, args.name)
        r = boot(args)
        if args.command == "boot":
            return r
        statuses = [report(args.out, program_name(prog)) for prog in args.programs]
        if r or any(s not in (0, SKIPPED_STATUS) for s in statuses):
            return 1
        return SKIPPED_STATUS if SKIPPED_STATUS in statuses else 0
    except RunnerError as e:
        print(f"vm: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
