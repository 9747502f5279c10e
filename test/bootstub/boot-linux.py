#!/usr/bin/python3
"""Boots Debian's arm64 kernel behind the stub: the test loader starts the stub under AAVMF with the load
options, serves an initial RAM disk through LoadFile2 (busybox and the VM tests' init, whose small programs
report /proc/cmdline, the kernel's device tree and its lock-down state on the result port), and the results
are checked against what the stub was asked to hand over.

Usage: boot-linux.py --loader EFI --stub EFI --options TEXT [--cache DIR] [--secure-boot] [--tpm]
                     [--expect LINE]...
  --secure-boot  the snakeoil store; the loader and the stub signed with its key
  --expect       a line (a part of one) the console must show"""
import argparse
import importlib.util
import os
import platform
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_PE_IMAGE = os.path.join(HERE, "boot-pe-image.sh")

# The programs of the guest, each a busybox script whose output crosses the result port.
PROGRAMS = {
    "cmdline": "cat /proc/cmdline",
    "fdt": "cat /sys/firmware/fdt",
    "lockdown": "mount -t securityfs securityfs /sys/kernel/security && cat /sys/kernel/security/lockdown",
}
SECURE_BOOT_STATE = {False: 2, True: 3}  # disabled, enabled


def load_runner():
    spec = importlib.util.spec_from_file_location("vm_runner", os.path.join(HERE, "..", "vm", "vm-runner.py"))
    runner = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(runner)
    return runner


def fail(message, console=""):
    print(message, file=sys.stderr)
    if console:
        print("the console ends:\n" + "\n".join(console.splitlines()[-40:]), file=sys.stderr)
    sys.exit(1)


def build_initrd(runner, path, cache):
    arch = runner.ARCHES["aarch64"]
    kernel = runner.find_kernel(cache, arch)
    busybox = "/bin/busybox" if platform.machine() == "aarch64" else os.path.join(cache, arch.deb, "busybox",
                                                                                  "bin", "busybox")
    if not os.path.exists(busybox):
        fail(f"no arm64 busybox at {busybox}: run scripts/setup.sh")
    cpio = runner.Cpio()
    for d in ("proc", "sys", "dev", "run", "tmp", "vx", "root"):
        cpio.add_dir(d)
    cpio.add_chardev("dev/console", 5, 1)
    with open(busybox, "rb") as f:
        cpio.add_file("bin/busybox", f.read(), 0o755)
    with open(runner.GUEST_INIT, "rb") as f:
        cpio.add_file("vx/init", f.read(), 0o755)
    conf = ["mode normal", "timeout 60"]
    for m in runner.module_load_order(kernel.moddir, runner.PORT_MODULES):
        with open(os.path.join(kernel.moddir, m), "rb") as f:
            cpio.add_file(f"vx/modules/{os.path.basename(m)}", f.read())
        conf.append(f"module {os.path.basename(m)}")
    for name, script in PROGRAMS.items():
        cpio.add_file(f"vx/facts/{name}", f"#!/bin/busybox sh\n{script}\n".encode(), 0o755)
        conf.append(f"program {name} /vx/facts/{name}")
    cpio.add_file("vx/boot.conf", ("\n".join(conf) + "\n").encode())
    with open(path, "wb") as f:
        cpio.write(f)
    return kernel.release


def chosen(tree_bytes):
    """The properties of the tree's "/chosen", by name."""
    import libfdt
    fdt = libfdt.Fdt(tree_bytes)
    node = fdt.path_offset("/chosen")
    props, offset = {}, fdt.first_property_offset(node, libfdt.QUIET_NOTFOUND)
    while offset >= 0:
        prop = fdt.get_property_by_offset(offset)
        props[prop.name] = bytes(prop)
        offset = fdt.next_property_offset(offset, libfdt.QUIET_NOTFOUND)
    return props


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--loader", required=True)
    p.add_argument("--stub", required=True)
    p.add_argument("--options", required=True)
    p.add_argument("--cache", default="/var/cache/vexmora-vm")
    p.add_argument("--secure-boot", action="store_true")
    p.add_argument("--tpm", action="store_true")
    p.add_argument("--expect", action="append", default=[])
    args = p.parse_args()
    runner = load_runner()

    with tempfile.TemporaryDirectory() as tmp:
        initrd, options = os.path.join(tmp, "initrd.cpio"), os.path.join(tmp, "options.txt")
        port, console_path = os.path.join(tmp, "port"), os.path.join(tmp, "console")
        try:
            release = build_initrd(runner, initrd, args.cache)
        except runner.RunnerError as e:
            fail(str(e))
        with open(options, "wb") as f:
            f.write(args.options.encode("utf-16-le"))
        cmd = [BOOT_PE_IMAGE, args.loader, "--file", f"options.txt={options}", "--file", f"lf2-initrd.img={initrd}",
               "--timeout", "280", "--console", console_path]
        if args.secure_boot:
            cmd += ["--secure-boot", "signed", "--signed-file", f"bootstub.efi={args.stub}"]
        else:
            cmd += ["--file", f"bootstub.efi={args.stub}"]
        if args.tpm:
            cmd += ["--tpm"]
        for a in ["-device", "virtio-rng-pci", "-device", "virtio-serial-pci", "-chardev",
                  f"file,id=vxres,path={port}", "-device", "virtserialport,chardev=vxres,name=vx.results"]:
            cmd += ["--qemu", a]
        for line in args.expect:
            cmd += ["--expect", line]
        boot = subprocess.run(cmd)
        console = ""
        if os.path.exists(console_path):
            with open(console_path, errors="replace") as f:
                console = f.read()
        if boot.returncode != 0:
            fail(f"the boot of {release} behind the stub failed")
        with open(port, "rb") as f:
            t = runner.parse_transcript(f.read())
        if t.errors or not t.done or t.booted != release:
            fail(f"the result port: booted {t.booted}, done {t.done}, errors {t.errors}", console)
        for name in PROGRAMS:
            status, timed_out, output = t.results.get(name, (None, False, b""))
            if status != 0:
                fail(f"{name} ended with {status} (timed out: {timed_out}): {output!r}", console)
        results = {name: t.results[name][2] for name in PROGRAMS}

    # The command line is the options, as the kernel got them.
    if results["cmdline"].decode() != args.options + "\n":
        fail(f"/proc/cmdline is {results['cmdline']!r}, the options were {args.options!r}", console)
    # The tree the kernel was handed: the options, the system table, the memory map and the secure-boot state.
    props = chosen(results["fdt"])
    if props.get("bootargs") != args.options.encode() + b"\0":
        fail(f"the tree's bootargs are {props.get('bootargs')!r}")
    sizes = {"linux,uefi-system-table": 8, "linux,uefi-mmap-start": 8, "linux,uefi-mmap-size": 4,
             "linux,uefi-mmap-desc-size": 4, "linux,uefi-mmap-desc-ver": 4}
    for name, size in sizes.items():
        if len(props.get(name, b"")) != size or props[name] == b"\xff" * size:
            fail(f"the tree's {name} is {props.get(name)!r}")
    if struct.unpack(">I", props["linux,uefi-mmap-desc-ver"])[0] != 1:
        fail("the memory map's descriptor version is not 1")
    if "linux,initrd-start" in props:
        fail("the tree names the initrd: it should reach the kernel only through its table")
    want = SECURE_BOOT_STATE[args.secure_boot]
    for name in ("secure-boot-mode", "linux,uefi-secure-boot"):
        if props.get(name) != struct.pack(">I", want):
            fail(f"the tree's {name} is {props.get(name)!r}, not {want}")
    # Under Secure Boot the kernel locks itself down; otherwise it does not.
    lockdown = results["lockdown"].decode().strip()
    if (lockdown == "[none] integrity confidentiality") == args.secure_boot:
        fail(f"the kernel's lock-down is {lockdown!r} with Secure Boot {'on' if args.secure_boot else 'off'}")
    print(f"booted {release} behind the stub: /proc/cmdline, /chosen and lock-down {lockdown!r} as expected")


if __name__ == "__main__":
    main()
