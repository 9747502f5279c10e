#!/usr/bin/env bash
# Compiles each case of image-faults.cc for aarch64 and expects the image's link check to refuse it with its
# reason. Usage: check-image-faults.sh CHECK COMPILER LINKER READOBJ NM SOURCE -- FLAGS...
set -euo pipefail
check=$1 compiler=$2 linker=$3 readobj=$4 nm=$5 source=$6
shift 7
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

declare -A reasons=([1]='dynamic relocations' [2]='dynamic relocations|has .init_array' [3]='dynamic relocations'
                    [4]='undefined' [5]='bytes of globals')
failed=0
for fault in 1 2 3 4 5; do
        read -ra comp <<<"$compiler"
        "${comp[@]}" "$@" -DFAULT=$fault -c "$source" -o "$dir/fault.o"
        if "$check" "$linker" "$readobj" "$nm" "$dir/image.elf" "$dir/fault.o" 2>"$dir/err"; then
                echo "case $fault: accepted" >&2
                failed=1
        elif ! grep -qE "${reasons[$fault]}" "$dir/err"; then
                echo "case $fault: refused for another reason: $(cat "$dir/err")" >&2
                failed=1
        fi
done
exit $failed
