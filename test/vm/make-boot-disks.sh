#!/bin/sh
# Makes the disk images of test-vm-find-esp in DIR, and then STAMP: the guest has neither sfdisk nor mkfs. Without
# the tools the directory stays empty (and there is no stamp, so the next build tries again); the test says so.
#   gpt.img  1: ESP, FAT   2: XBOOTLDR, FAT   3: ESP, FAT with 8 reserved sectors   4: Linux, ext4
#   dos.img  1: type 0xef, FAT
#   bare.img FAT on the whole disk
set -eu
dir=$1
stamp=$2
mkdir -p "$dir"
rm -f "$dir"/*.img
PATH=$PATH:/usr/sbin:/sbin
for tool in sfdisk mkfs.vfat mkfs.ext4; do
        if ! command -v $tool >/dev/null; then
                echo "make-boot-disks.sh: $tool is missing (packages fdisk, dosfstools, e2fsprogs: run scripts/setup.sh)" >&2
                exit 0
        fi
done

tmp=$(mktemp -d "$dir/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# fat IMAGE START-SECTOR [OPTIONS]: a 1 MiB FAT file system at START-SECTOR.
fat() {
        mkfs.vfat $3 --offset="$2" "$1" 1024 >/dev/null 2>&1
}

truncate -s 6M "$tmp/gpt.img"
sfdisk -q "$tmp/gpt.img" >/dev/null <<END
label: gpt
start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=3b1f6c2e-8d4a-4f6b-a1c9-5e7d2f0b8a64
start=4096, size=2048, type=BC13C2FF-59E6-4262-A352-B275FD6F7172, uuid=9d2e4a71-6c3b-4e8f-b05a-1f7c3d9e2a86
start=6144, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=8192, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
END
fat "$tmp/gpt.img" 2048 ""
fat "$tmp/gpt.img" 4096 ""
fat "$tmp/gpt.img" 6144 "-R 8"
mkfs.ext4 -q -F -E offset=$((8192 * 512)) "$tmp/gpt.img" 1024k >/dev/null 2>&1

truncate -s 2M "$tmp/dos.img"
sfdisk -q "$tmp/dos.img" >/dev/null <<END
label: dos
start=2048, size=2048, type=ef
END
fat "$tmp/dos.img" 2048 ""

truncate -s 1M "$tmp/bare.img"
fat "$tmp/bare.img" 0 ""

mv "$tmp"/*.img "$dir"/
touch "$stamp"
