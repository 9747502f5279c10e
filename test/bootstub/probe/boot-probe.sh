#!/usr/bin/env bash
# Boots the probe kernel directly (qemu as its boot loader: x0 the machine's tree, x1 to x3 zero) with a
# command line and expects its report, so that the probe itself is known to work before it stands in for
# Linux behind the stub. Usage: boot-probe.sh IMAGE
set -euo pipefail
image=$1
command -v qemu-system-aarch64 >/dev/null || { echo "qemu-system-aarch64 is missing: run scripts/setup.sh" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
timeout 120 qemu-system-aarch64 -M virt -cpu max -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot \
        -kernel "$image" -append "probe x=\"a b\"" -serial file:"$dir/console"
console=$(tr -d '\r' <"$dir/console")
for line in 'probe: x0 is a device tree, x1-x3 zero' 'probe: chosen bootargs = "probe x="a b""' 'probe: done'; do
        if ! grep -qxF -- "$line" <<<"$console"; then
                printf 'the console lacks: %s\n%s\n' "$line" "$console" >&2
                exit 1
        fi
done
