#!/usr/bin/python3
"""The road on 64-bit Arm: bootstub.efi, carrying Debian's arm64 kernel, boots under AAVMF with a TPM (swtpm) and
an initial RAM disk of the cross-built programs with their libraries from the system root; the check program
hands PID 1 to vexmora-init, whose check unit reads PCR 9 from the TPM and drives the road over the private
socket. PCR 9 must equal this host's computation of what the stub measured: the load options, then the RAM disk.

Usage: vm-road-arm64.py --loader EFI --stub EFI --sysroot DIR [--tool PATH]... [--root DIR]
                        [--env NAME=VALUE]... [--cache DIR] [--program-timeout S] --out DIR PROGRAM"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BOOTSTUB = os.path.join(HERE, "..", "bootstub")
OPTIONS = "console=ttyAMA0 rdinit=/vx/init panic=-1 oops=panic quiet"


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--loader", required=True)
    p.add_argument("--stub", required=True)
    p.add_argument("--sysroot", required=True)
    p.add_argument("--tool", action="append", default=[])
    p.add_argument("--root")
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--cache", default="/var/cache/vexmora-vm")
    p.add_argument("--program-timeout", type=int, default=180)
    p.add_argument("--out", required=True)
    p.add_argument("program")
    args = p.parse_args(argv)
    runner = load("vm_runner", os.path.join(HERE, "vm-runner.py"))
    tpm_boot = load("check_tpm_boot", os.path.join(BOOTSTUB, "check-tpm-boot.py"))

    os.makedirs(args.out, exist_ok=True)
    initrd, options = os.path.join(args.out, "initramfs.cpio"), os.path.join(args.out, "options.txt")
    console_path, port = os.path.join(args.out, "console.log"), os.path.join(args.out, "results.port")
    for f in (console_path, port):
        open(f, "wb").close()
    arch = runner.ARCHES["aarch64"]
    try:
        kernel = runner.find_kernel(args.cache, arch)
        runner.build_initramfs(initrd, [args.program], kernel, "pid1", args.env, args.program_timeout,
                               tools=args.tool, sysroot=args.sysroot, arch="aarch64",
                               busybox=os.path.join(args.cache, arch.deb, "busybox", "bin", "busybox"),
                               root=args.root)
    except runner.RunnerError as e:
        print(f"vm: {e}", file=sys.stderr)
        return 1
    with open(options, "wb") as f:
        f.write(OPTIONS.encode("utf-16-le"))
    cmd = [os.path.join(BOOTSTUB, "boot-pe-image.sh"), args.loader, "--tpm", "--file", f"bootstub.efi={args.stub}",
           "--file", f"lf2-initrd.img={initrd}", "--file", f"options.txt={options}",
           "--timeout", str(args.program_timeout + 60), "--console", console_path]
    for a in ["-m", "1024", "-device", "virtio-rng-pci", "-device", "virtio-serial-pci", "-chardev",
              f"file,id=vxres,path={port}", "-device", "virtserialport,chardev=vxres,name=vx.results"]:
        cmd += ["--qemu", a]
    boot = subprocess.run(cmd)
    with open(console_path, errors="replace") as f:
        console = f.read()
    with open(port, "rb") as f:
        transcript = runner.parse_transcript(f.read())
    name = runner.program_name(args.program)
    results, why = runner.judge([name], transcript, console, "exited" if boot.returncode == 0 else
                                "the boot behind the stub failed", args.program_timeout, True)
    print(results[name].output)
    if why:
        print(f"vm: boot failed: {why}\nvm: last lines of the guest console:\n{runner.console_tail(console)}")
        return 1

    # What the TPM holds is judged on its own, before the road's result.
    with open(options, "rb") as f, open(initrd, "rb") as g:
        want = tpm_boot.expected_pcr9(f.read(), g.read())
    m = re.search(r"^road: PCR 9 sha256 ([0-9a-f]{64})$", console, re.M)
    pcr_ok = bool(m) and m.group(1) == want
    if not m:
        print("vm: the check did not report PCR 9")
    elif not pcr_ok:
        print(f"vm: the TPM's PCR 9 is {m.group(1)}, the extends of the options and the RAM disk give {want}")
    else:
        print(f"vm: PCR 9 {want}: the TPM holds what this host computes")
    print(f"vm: {name}: {results[name].summary}")
    return 0 if pcr_ok and results[name].passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
