#!/usr/bin/env bash
# Links the stub's aarch64 objects as a position-independent image that needs no loader, then checks what
# the firmware cannot fix up: any dynamic relocation, and globals beyond the 0x400 bytes of .data.
# Usage: link-image.sh LINKER READOBJ NM OUTPUT OBJECT... [-- LIBRARY-OBJECT...]
set -euo pipefail
linker=$1 readobj=$2 nm=$3 output=$4
shift 4
objects=() libraries=()
while (($#)); do
        if [[ $1 == -- ]]; then
                shift
                libraries=("$@")
                break
        fi
        objects+=("$1")
        shift
done

# Every function of the stub's own stays, so that nothing escapes the checks for want of a caller; of a
# library's objects only what they reach.
roots=()
while read -r sym; do
        roots+=("--undefined=$sym")
done < <("$nm" --extern-only --defined-only --format=just-symbols "${objects[@]}" | sort -u)

# An undefined symbol (operator new or delete, the C library, runtime support) fails the link itself.
"$linker" -pie --no-dynamic-linker --gc-sections --entry=0 -o "$output" "${roots[@]}" "${objects[@]}" \
        "${libraries[@]}"

relocations=$("$readobj" --relocations "$output" | grep -E '^\s+0x[0-9a-fA-F]+ R_' || true)
if [[ -n $relocations ]]; then
        printf '%s: dynamic relocations:\n%s\n' "$output" "$relocations" >&2
        rm -f "$output"
        exit 1
fi
for forbidden in .init_array .ctors .fini_array .data.rel.ro; do
        if "$readobj" --sections "$output" | grep -qE "Name: \\$forbidden( |$)"; then
                printf '%s: has %s\n' "$output" "$forbidden" >&2
                rm -f "$output"
                exit 1
        fi
done

# Writable allocated sections other than the dynamic table: the stub's globals.
globals=$("$readobj" --sections "$output" | awk '
        /Name: / { name = $2 }
        /^    Size: / { size = $2 + 0 }
        /SHF_WRITE/ { write = 1 }
        /^  }/ { if (write && name != ".dynamic") total += size; write = 0 }
        END { print total + 0 }')
if ((globals > 0x400)); then
        printf '%s: %d bytes of globals, more than 0x400\n' "$output" "$globals" >&2
        rm -f "$output"
        exit 1
fi
