#!/bin/sh
# Makes the images of test-vm-dissect-mount in DIR for ARCH (x86_64, aarch64), and then STAMP: the guest has none of
# the tools. Without them the directory stays empty (and there is no stamp, so the next build tries again); the test
# says so.
#   sidecar.raw sidecar.verity sidecar.roothash  an erofs extension with its hash tree and root hash beside it
#   gptext.raw gptext.roothash  a GPT disk: the architecture's root partition (an erofs extension) and its verity
#                               partition, their UUIDs the halves of the root hash beside it
#   gptroot.raw gptroot.roothash  the same layout for an OS tree ("ID=vmos", the API mount points, usr/lib/name
#                               "gptroot") to serve as a root image
#   luks.img     LUKS2 on the whole disk, passphrase "secret", PBKDF2 with few iterations, nothing inside yet
#   inner.ext4   a 4 MiB ext4 with etc/os-release and 4 KiB blocks (the LUKS sector size), to write into the
#                opened LUKS volume
#   vfat.img     a 4 MiB FAT file system
#   grow.ext4    a 16 MiB ext4 with 4 KiB blocks, for online growth
# The extensions carry "ID=vmos" and "VERSION_ID=7".
set -eu
dir=$1
arch=$2
stamp=$3
mkdir -p "$dir"
rm -f "$dir"/*
PATH=$PATH:/usr/sbin:/sbin
for tool in sfdisk cryptsetup veritysetup mkfs.erofs mkfs.ext4 mkfs.vfat; do
        if ! command -v $tool >/dev/null; then
                echo "make-mount-images.sh: $tool is missing (packages fdisk, cryptsetup-bin, erofs-utils, e2fsprogs, dosfstools: run scripts/setup.sh)" >&2
                exit 0
        fi
done
case $arch in
x86_64) root_type=4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709 verity_type=2C7357ED-EBD2-46D9-AEC1-23D437EC2BF5 ;;
aarch64 | arm64) root_type=B921B045-1DF0-41C3-AF44-4C6F280D3FAE verity_type=DF3300CE-D69F-4C92-978C-9BFB0F38D820 ;;
*)
        echo "make-mount-images.sh: no partition types for $arch" >&2
        exit 1
        ;;
esac

tmp=$(mktemp -d "$dir/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# extension NAME IMAGE: an erofs extension named NAME.
extension() {
        rm -rf "$tmp/tree"
        mkdir -p "$tmp/tree/usr/lib/extension-release.d"
        printf 'ID=vmos\nVERSION_ID=7\n' >"$tmp/tree/usr/lib/extension-release.d/extension-release.$1"
        echo "$1" >"$tmp/tree/usr/lib/name"
        mkfs.erofs --quiet "$2" "$tmp/tree"
}

# roothash DATA HASH OUT: formats the hash tree and writes the root hash's hex to OUT.
roothash() {
        veritysetup format "$1" "$2" | sed -n 's/^Root hash:[[:space:]]*//p' | tr -d '\n' >"$3"
        test "$(wc -c <"$3")" -eq 64
}

extension sidecar "$tmp/sidecar.raw"
roothash "$tmp/sidecar.raw" "$tmp/sidecar.verity" "$tmp/sidecar.roothash"

# gpt NAME: a GPT disk NAME.raw of $tmp/NAME.data and its hash tree, with NAME.roothash. The data and hash
# partitions start on MiB boundaries; their UUIDs are the first and last 128 bits of the root hash.
uuid() {
        echo "$1" | sed 's/^\(.\{8\}\)\(.\{4\}\)\(.\{4\}\)\(.\{4\}\)\(.\{12\}\)$/\1-\2-\3-\4-\5/'
}
sectors() {
        echo $((($(wc -c <"$1") + 1048575) / 1048576 * 2048))
}
gpt() {
        roothash "$tmp/$1.data" "$tmp/$1.hash" "$tmp/$1.roothash"
        h=$(cat "$tmp/$1.roothash")
        data_uuid=$(uuid "$(echo "$h" | cut -c1-32)")
        hash_uuid=$(uuid "$(echo "$h" | cut -c33-64)")
        ds=$(sectors "$tmp/$1.data")
        hs=$(sectors "$tmp/$1.hash")
        truncate -s $(((2048 + ds + hs + 2048) * 512)) "$tmp/$1.raw"
        sfdisk -q "$tmp/$1.raw" >/dev/null <<END
label: gpt
start=2048, size=$ds, type=$root_type, uuid=$data_uuid
start=$((2048 + ds)), size=$hs, type=$verity_type, uuid=$hash_uuid
END
        dd if="$tmp/$1.data" of="$tmp/$1.raw" bs=512 seek=2048 conv=notrunc status=none
        dd if="$tmp/$1.hash" of="$tmp/$1.raw" bs=512 seek=$((2048 + ds)) conv=notrunc status=none
        rm "$tmp/$1.data" "$tmp/$1.hash"
}

extension gptext "$tmp/gptext.data"
gpt gptext

rm -rf "$tmp/tree"
mkdir -p "$tmp/tree/etc" "$tmp/tree/usr/lib"
for d in dev proc sys run tmp var home root mnt; do
        mkdir "$tmp/tree/$d"
done
printf 'ID=vmos\nVERSION_ID=7\n' >"$tmp/tree/etc/os-release"
echo gptroot >"$tmp/tree/usr/lib/name"
mkfs.erofs --quiet "$tmp/gptroot.data" "$tmp/tree"
gpt gptroot

truncate -s 8M "$tmp/luks.img"
printf secret | cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 \
        --luks2-metadata-size 16k --luks2-keyslots-size 512k --key-file=- "$tmp/luks.img" >/dev/null
rm -rf "$tmp/tree"
mkdir -p "$tmp/tree/etc"
echo ID=luks >"$tmp/tree/etc/os-release"
mkfs.ext4 -q -F -b 4096 -d "$tmp/tree" "$tmp/inner.ext4" 4M >/dev/null 2>&1

truncate -s 4M "$tmp/vfat.img"
mkfs.vfat "$tmp/vfat.img" >/dev/null 2>&1

mkfs.ext4 -q -F -b 4096 "$tmp/grow.ext4" 16M >/dev/null 2>&1
rm -rf "$tmp/tree"

mv "$tmp"/* "$dir"/
touch "$stamp"
