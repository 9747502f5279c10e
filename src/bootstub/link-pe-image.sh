#!/usr/bin/env bash
# Links the stub's aarch64 objects around a payload into the PE image the firmware starts: the header and
# entry (image-header.S) and the SBAT records (sbat.S) are assembled for this payload, image.ld lays out the
# sections, and the flat output is the PE file itself (file offsets equal addresses).
# Usage: link-pe-image.sh COMPILER LINKER OBJCOPY OUTPUT PAYLOAD CODE_SIZE_FILE OBJECT... [-- LIBRARY-OBJECT...]
set -euo pipefail
read -ra compiler <<<"$1"
linker=$2 objcopy=$3 output=$4 payload=$5 code_size_file=$6
shift 6
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d "${output}.XXXXXX")
trap 'rm -rf "$work"' EXIT

code_size=$(<"$code_size_file")
[[ $code_size =~ ^[0-9]+$ ]] || { echo "$code_size_file: not a code size" >&2; exit 1; }
"${compiler[@]}" -c "$here/image-header.S" -o "$work/image-header.o" \
        -DVX_PAYLOAD_FILE="\"$(readlink -f "$payload")\"" -DVX_KERNEL_CODE_SIZE="$code_size"
"${compiler[@]}" -c "$here/sbat.S" -o "$work/sbat.o"

objects=()
for o in "$@"; do
        [[ $o == -- ]] || objects+=("$o")
done
# The one writable segment also holds code, by design of the flat layout: the GNU linker need not warn.
quiet=()
if "$linker" --version 2>/dev/null | grep -q '^GNU ld'; then
        quiet=(--no-warn-rwx-segments)
fi
"$linker" -static -nostdlib --no-dynamic-linker --gc-sections "${quiet[@]}" -T "$here/image.ld" \
        -o "$work/image.elf" "$work/image-header.o" "$work/sbat.o" "${objects[@]}"
# The flat copy ends with .data's initialized 0x200 bytes; the rest of .data is not in the file.
"$objcopy" -O binary "$work/image.elf" "$work/image.efi"
mv "$work/image.efi" "$output"
