#!/usr/bin/env python3
"""A root file system on a disk, booted three times and judged from the host after each boot.

  vm-root.py --stage busybox|initrd --out DIR --root TREE [--tool PATH ...] [runner options] PROGRAM

Makes an ext4 image (mke2fs -d) of the installed tree TREE, busybox, the tools, the program with its libraries
and the files it lays out (guest-layout.h), then boots it as the guest's /dev/vda three times:

  busybox  the initramfs is a busybox stage that loads the drivers, mounts /dev/vda on /root (a devtmpfs for
           the node, unmounted again: nothing else is mounted or moved) and runs switch_root into the disk's
           /usr/lib/vexmora/vexmora-init;
  initrd   the initramfs is the installed tree with /etc/initrd-release, and the kernel starts its vexmora-init,
           whose units load the drivers, mount the disk on /sysroot before initrd-root-fs.target and ask the
           manager to switch root (SwitchRoot over its private socket, with dbus-send): the disk's vexmora-init takes
           the state over.

The program runs as the disk's check unit at each boot (VX_ROOT_STAGE tells it how the root was entered) and
ends the boot its own way. After each boot the image must be clean, need no journal replay and pass e2fsck.
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


runner = load("vm_runner", "vm-runner.py")
disk = load("vm_disk", "vm-disk.py")

BOOTS = 3
INIT = "/usr/lib/vexmora/vexmora-init"
# The disk's drivers: Debian's kernel has the block device, ext4 and the checksum ext4 asks for as modules.
DISK_MODULES = ["virtio_blk", "crc32c_generic", "ext4"]
# A credential of the firmware configuration device: the busybox stage loads its driver before the disk's
# vexmora-init imports the system's credentials, as a driver an initramfs loads.
FW_CFG_CREDENTIAL = "name=opt/io.vexmora.credentials/fwcred,string=from-fw-cfg"
# What makes the disk a root that the manager switches into.
OS_RELEASE = "ID=vexmora-test\nNAME=\"vexmora test root\"\n"

STAGE = """#!/bin/busybox sh
# The initramfs stage of a disk root: the drivers, the root mounted, and switch_root into the disk's init.
/bin/busybox mount -t devtmpfs devtmpfs /dev
for m in {modules}; do
        /bin/busybox insmod "/vx/modules/$m" || echo "stage: cannot load $m"
done
n=0
while [ ! -b /dev/vda ] && [ $n -lt 1000 ]; do
        /bin/busybox usleep 10000
        n=$((n + 1))
done
/bin/busybox mount -t ext4 /dev/vda /root || echo "stage: cannot mount /dev/vda"
/bin/busybox umount /dev
exec /bin/busybox switch_root /root {init}
"""

# The initrd's own units: the disk mounted on /sysroot once the drivers are there, and the switch into it. Its
# default target is a link to a target of its own name: the units of the initrd come along into the real root,
# whose default.target is another.
INITRD_UNITS = {
    "default.target": "vx-initrd.target",
    "vx-initrd.target": "[Unit]\nDescription=Initrd\nRequires=initrd-root-fs.target initrd-fs.target "
                        "vx-switch-root.service\nAfter=initrd-fs.target\n",
    "vx-sysroot.service": "[Unit]\nDescription=Root File System on /sysroot\nDefaultDependencies=no\n"
                          "Requires=vx-guest.service\nAfter=vx-guest.service\nBefore=initrd-root-fs.target\n"
                          "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                          "ExecStart=/bin/mount -t ext4 /dev/vda /sysroot\n",
    "initrd-root-fs.target.wants/vx-sysroot.service": "../vx-sysroot.service",
    "vx-switch-root.service": "[Unit]\nDescription=Switch Root\nDefaultDependencies=no\n"
                              "Requires=initrd-root-fs.target\nAfter=initrd-fs.target initrd-root-fs.target\n"
                              "[Service]\nType=oneshot\nExecStart=/usr/bin/dbus-send "
                              "--peer=unix:path=/run/vexmora/private --print-reply /org/freedesktop/vexmora1 "
                              "org.freedesktop.vexmora1.Manager.SwitchRoot string:/sysroot string:\n",
}


def disk_tree(args, kernel, env):
    """The disk's files as an archive: the guest of the program, its modules left to the stage before."""
    cpio = runner.guest_archive(args.programs, kernel, "init", env, args.program_timeout, tools=args.tool,
                                root=args.root)
    cpio.add_file("etc/os-release", OS_RELEASE.encode())
    return cpio


def make_image(image, cpio):
    with tempfile.TemporaryDirectory(prefix="vx-vm-root-") as tree:
        cpio.extract(tree)
        size = sum(len(data) for _, data, _ in cpio.entries.values())
        if os.path.exists(image):
            os.unlink(image)
        with open(image, "wb") as f:
            f.truncate(size * 2 + (256 << 20))
        r = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "vxroot", "-d", tree, image],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise runner.RunnerError(f"mke2fs failed (run scripts/setup.sh for e2fsprogs): {r.stdout}")


def stage_archive(kernel, stage, env, args):
    """The initramfs that enters the disk root."""
    if stage == "busybox":
        cpio = runner.Cpio()
        for d in ("dev", "root", "proc", "sys"):
            cpio.add_dir(d)
        cpio.add_chardev("dev/console", 5, 1)
        cpio.add_host_path("/bin/busybox")
        mods = []
        for m in runner.module_load_order(kernel.moddir, runner.PORT_MODULES + DISK_MODULES +
                                          runner.FW_CFG_MODULES):
            base = os.path.basename(m)
            with open(os.path.join(kernel.moddir, m), "rb") as f:
                cpio.add_file(f"vx/modules/{base}", f.read())
            mods.append(base)
        cpio.add_file("init", STAGE.format(modules=" ".join(mods), init=INIT).encode(), 0o755)
        return cpio, "/init"
    cpio = runner.guest_archive([], kernel, "init", env, args.program_timeout, modules=DISK_MODULES,
                                tools=["/usr/bin/dbus-send"], root=args.root)
    cpio.add_file("etc/initrd-release", OS_RELEASE.encode())
    cpio.add_dir("sysroot")
    for name, text in INITRD_UNITS.items():
        if "\n" in text:
            cpio.add_file(f"etc/vexmora/system/{name}", text.encode())
        else:
            cpio.add_symlink(f"etc/vexmora/system/{name}", text)
    return cpio, INIT


def boot_once(args, arch, kernel, accel, initramfs, init, image, out):
    os.makedirs(out, exist_ok=True)
    console_log = os.path.join(out, "console.log")
    port_log = os.path.join(out, "results.port")
    for f in (console_log, port_log):
        open(f, "wb").close()
    cmd = runner.qemu_command(arch, accel, kernel, initramfs, console_log, port_log, args.smp, args.memory,
                              append=["printk.devkmsg=on"], init=init)
    cmd += ["-drive", f"file={os.path.abspath(image)},format=raw,if=virtio,cache=writeback",
            "-fw_cfg", FW_CFG_CREDENTIAL]
    t0 = time.monotonic()
    ended = runner.run_qemu(cmd, args.timeout, None, console_log)
    with open(console_log, "rb") as f:
        console = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
    with open(port_log, "rb") as f:
        transcript = runner.parse_transcript(f.read())
    names = [runner.program_name(p) for p in args.programs]
    results, why = runner.judge(names, transcript, console, ended, args.program_timeout, True)
    return results[names[0]], why, time.monotonic() - t0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stage", choices=("busybox", "initrd"), required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--root", required=True, help="the installed tree (a DESTDIR)")
    p.add_argument("--arch", default=os.uname().machine)
    p.add_argument("--cache", default="/var/cache/vexmora-vm")
    p.add_argument("--accel-cache", metavar="FILE")
    p.add_argument("--program-timeout", type=int, default=60)
    p.add_argument("--timeout", type=int, default=120, help="time limit of each boot")
    p.add_argument("--tool", action="append", default=[])
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--smp", type=int, default=2)
    p.add_argument("--memory", type=int, default=1024)
    p.add_argument("programs", nargs=1)
    args = p.parse_args(argv)

    try:
        arch = runner.ARCHES[args.arch]
        kernel = runner.find_kernel(args.cache, arch)
        os.makedirs(args.out, exist_ok=True)
        accel, accel_why = runner.accelerator(arch, kernel, args.out, args.accel_cache)
        env = runner.guest_environment(args.env + [f"VX_ROOT_STAGE={args.stage}"], accel)
        image = os.path.join(args.out, "root.img")
        make_image(image, disk_tree(args, kernel, env))
        cpio, init = stage_archive(kernel, args.stage, env, args)
        initramfs = os.path.join(args.out, "initramfs.cpio")
        with open(initramfs, "wb") as f:
            cpio.write(f)
    except runner.RunnerError as e:
        print(f"vm-root: {e}", file=sys.stderr)
        return 1

    failed = False
    for n in range(1, BOOTS + 1):
        result, why, took = boot_once(args, arch, kernel, accel, initramfs, init, image,
                                      os.path.join(args.out, f"boot-{n}"))
        # What the last boot wrote just before it went down is on the disk.
        holds = [("/var/lib/vx-root/last", "boot 3 went down through Ctrl-Alt-Del")] if n == BOOTS else []
        failures = disk.check_image(image, holds)
        print(f"vm-root: boot {n} ({accel}: {accel_why}) in {took:.1f} s: {result.summary}" +
              (f"; {why}" if why else ""))
        sys.stdout.write(result.output if result.output.endswith("\n") else result.output + "\n")
        for f in failures:
            print(f"vm-root: after boot {n}: {f}")
        if not result.passed or why or failures:
            failed = True
            break
    if not failed:
        print(f"vm-root: {BOOTS} boots of {image} from the {args.stage} stage passed; the image is clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
