#!/usr/bin/env bash
# Boots a PE image as \EFI\BOOT\BOOTAA64.EFI of an ESP under AAVMF in qemu (software emulation) and expects
# lines on its console.
# Usage: boot-pe-image.sh IMAGE [--layout PAYLOAD CODE_SIZE_FILE] [--expect LINE]... [--file NAME=PATH]...
#                              [--signed-file NAME=PATH]... [--secure-boot signed|unsigned]
#                              [--reject LINE]... [--qemu ARG]... [--tpm] [--timeout SECONDS]
#                              [--console FILE]
#   --layout       expect pe-guest-standin.cc's report for this payload: the payload record as the entry
#                  filled it, the initialized and the zeroed globals
#   --file         put PATH on the ESP as \NAME
#   --signed-file  the same, signed with the snakeoil key first
#   --secure-boot  the snakeoil store is enrolled; "signed" signs the image with its key, "unsigned" expects
#                  the firmware to refuse the image
#   --reject       a line (a part of one) that must not appear
#   --qemu         one more argument for qemu (a device)
#   --tpm          a TPM 2.0 on the system bus, backed by a fresh swtpm for each boot
#   --timeout      how long the boot may take (default 100 s; a Linux kernel under emulation needs more)
#   --console      keep the console's text (carriage returns removed) in FILE
set -euo pipefail
image=$1
shift
expected=() rejected=() qemu_args=() files=() signed_files=() mode= tpm= limit=100 console_copy=
while (($#)); do
        case $1 in
        --layout)
                expected+=("vx-layout: payload $(stat -c %s "$2") bytes, code $(<"$3"), gzip, data, zeroed")
                shift 3
                ;;
        --expect)
                expected+=("$2")
                shift 2
                ;;
        --reject)
                rejected+=("$2")
                shift 2
                ;;
        --qemu)
                qemu_args+=("$2")
                shift 2
                ;;
        --tpm)
                tpm=1
                shift
                ;;
        --timeout)
                limit=$2
                shift 2
                ;;
        --console)
                console_copy=$2
                shift 2
                ;;
        --file)
                files+=("$2")
                shift 2
                ;;
        --signed-file)
                signed_files+=("$2")
                shift 2
                ;;
        --secure-boot)
                mode=$2
                shift 2
                ;;
        *)
                echo "unknown argument $1" >&2
                exit 2
                ;;
        esac
done
code=/usr/share/AAVMF/AAVMF_CODE.fd vars=/usr/share/AAVMF/AAVMF_VARS.fd
key=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key cert=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem
[[ -n $mode ]] && vars=/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd
for tool in qemu-system-aarch64 mkfs.vfat mmd mcopy sbsign openssl; do
        command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
[[ -r $code && -r $vars ]] || { echo "AAVMF is missing: run scripts/setup.sh" >&2; exit 1; }

[[ -z $tpm ]] || command -v swtpm >/dev/null || { echo "swtpm is missing: run scripts/setup.sh" >&2; exit 1; }
dir=$(mktemp -d)
qemu= swtpm=
stop_swtpm() {
        if [[ -n $swtpm ]]; then
                kill "$swtpm" 2>/dev/null || true
                wait "$swtpm" 2>/dev/null || true
        fi
        swtpm=
}
cleanup() {
        if [[ -n $qemu ]]; then
                kill "$qemu" 2>/dev/null || true
                wait "$qemu" 2>/dev/null || true
        fi
        stop_swtpm
        rm -rf "$dir"
}
trap cleanup EXIT
# The firmware package's test key is protected by the pass phrase its documentation gives.
sign() {
        [[ -e $dir/key.pem ]] || openssl pkey -in "$key" -passin pass:snakeoil -out "$dir/key.pem"
        sbsign --key "$dir/key.pem" --cert "$cert" --output "$2" "$1" 2>/dev/null
}
if [[ $mode == signed ]]; then
        sign "$image" "$dir/image.efi"
        image=$dir/image.efi
fi
for f in "${signed_files[@]}"; do
        name=${f%%=*}
        sign "${f#*=}" "$dir/signed-$name"
        files+=("$name=$dir/signed-$name")
done
truncate -s 64M "$dir/esp.img"
mkfs.vfat -F 32 "$dir/esp.img" >/dev/null
mmd -i "$dir/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$dir/esp.img" "$image" ::/EFI/BOOT/BOOTAA64.EFI
for f in "${files[@]}"; do
        mcopy -i "$dir/esp.img" "${f#*=}" "::/${f%%=*}"
done

# grep -q stops reading at the first match: it reads a file of its own, since under pipefail a writer cut off
# by that would fail the test.
text() {
        tr -d '\r' <"$dir/console" >"$dir/console.txt"
}
all_seen() {
        local line
        text
        for line in "${expected[@]}"; do
                grep -qF -- "$line" "$dir/console.txt" || return 1
        done
}

# One boot. The images power the machine off; a refused image leaves the firmware waiting, so its message ends
# the run. Sets result to booted (every expected line seen), refused, stopped, stalled (the firmware never
# got to its boot manager) or timeout.
boot() {
        cp "$vars" "$dir/vars.fd"
        : >"$dir/console"
        local tpm_args=()
        if [[ -n $tpm ]]; then
                rm -rf "$dir/tpm" && mkdir "$dir/tpm"
                swtpm socket --tpm2 --tpmstate dir="$dir/tpm" --ctrl type=unixio,path="$dir/tpm/ctrl" --terminate \
                        --log file="$dir/tpm/log" &
                swtpm=$!
                for ((i = 0; i < 100; i++)); do
                        [[ -S $dir/tpm/ctrl ]] && break
                        sleep 0.1
                done
                tpm_args=(-chardev socket,id=tpm,path="$dir/tpm/ctrl" -tpmdev emulator,id=tpm0,chardev=tpm
                          -device tpm-tis-device,tpmdev=tpm0)
        fi
        qemu-system-aarch64 -M virt -cpu max -accel tcg -m 512 -smp 1 -nodefaults -display none -no-reboot \
                -drive if=pflash,format=raw,readonly=on,file="$code" -drive if=pflash,format=raw,file="$dir/vars.fd" \
                -drive if=none,id=esp,format=raw,file="$dir/esp.img" -device virtio-blk-pci,drive=esp \
                "${tpm_args[@]}" "${qemu_args[@]}" -serial file:"$dir/console" &
        qemu=$!
        result=timeout
        for ((i = 0; i < limit * 2; i++)); do
                if grep -qF -- 'Access Denied' "$dir/console"; then
                        result=refused
                        break
                elif ! kill -0 "$qemu" 2>/dev/null; then
                        result=stopped
                        break
                fi
                sleep 0.5
        done
        if [[ $result != refused ]] && all_seen; then
                result=booted
        elif [[ $result == timeout ]] && ! grep -qF 'BdsDxe: ' "$dir/console"; then
                result=stalled
        fi
        kill "$qemu" 2>/dev/null || true
        wait "$qemu" 2>/dev/null || true
        qemu=
        stop_swtpm
}

# On a loaded machine the emulated firmware has been seen to stop before its boot manager ran, which says
# nothing about the image: that, and only that, is tried once more.
boot
if [[ $result == stalled ]]; then
        echo "the firmware stalled before its boot manager; booting once more" >&2
        boot
fi

text
[[ -z $console_copy ]] || cp "$dir/console.txt" "$console_copy"
want=booted
[[ $mode == unsigned ]] && want=refused
if [[ $result != "$want" ]]; then
        echo "expected the image to be $want, it was $result; the console ends:" >&2
        for line in "${expected[@]}"; do
                grep -qF -- "$line" "$dir/console.txt" || printf 'missing: %s\n' "$line" >&2
        done
        tr -d '\r' <"$dir/console" | tail -n 30 >&2
        exit 1
fi
for line in "${rejected[@]}"; do
        if grep -qF -- "$line" "$dir/console.txt"; then
                printf 'the console shows: %s\n' "$line" >&2
                tr -d '\r' <"$dir/console" | tail -n 30 >&2
                exit 1
        fi
done
