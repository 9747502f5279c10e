#!/usr/bin/env bash
# Boots the layout image around pe-guest-standin.cc as \EFI\BOOT\BOOTAA64.EFI of an ESP under AAVMF in qemu
# (software emulation) and expects the stand-in's report: the payload record as the entry filled it, the
# initialized and the zeroed globals. Usage: boot-pe-image.sh IMAGE PAYLOAD CODE_SIZE_FILE
set -euo pipefail
image=$1 payload=$2
expected="vx-layout: payload $(stat -c %s "$payload") bytes, code $(<"$3"), gzip, data, zeroed"
code=/usr/share/AAVMF/AAVMF_CODE.fd vars=/usr/share/AAVMF/AAVMF_VARS.fd
for tool in qemu-system-aarch64 mkfs.vfat mmd mcopy; do
        command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
[[ -r $code && -r $vars ]] || { echo "AAVMF is missing: run scripts/setup.sh" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
truncate -s 64M "$dir/esp.img"
mkfs.vfat -F 32 "$dir/esp.img" >/dev/null
mmd -i "$dir/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$dir/esp.img" "$image" ::/EFI/BOOT/BOOTAA64.EFI
cp "$vars" "$dir/vars.fd"

timeout 240 qemu-system-aarch64 -M virt -cpu max -accel tcg -m 512 -smp 1 -nodefaults -display none \
        -no-reboot -drive if=pflash,format=raw,readonly=on,file="$code" \
        -drive if=pflash,format=raw,file="$dir/vars.fd" \
        -drive if=none,id=esp,format=raw,file="$dir/esp.img" -device virtio-blk-pci,drive=esp \
        -serial file:"$dir/console" || true
if ! grep -qF -- "$expected" "$dir/console"; then
        echo "the console lacks: $expected" >&2
        tr -d '\r' <"$dir/console" | grep -a 'vx-layout' >&2 || tail -c 2000 "$dir/console" >&2
        exit 1
fi
