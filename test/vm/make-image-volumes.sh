#!/bin/sh
# Makes the volumes of test-vm-dissect-decrypt in DIR, and then STAMP: the guest has none of the tools. Without them
# the directory stays empty (and there is no stamp, so the next build tries again); the test says so.
#   luks.img     LUKS2, passphrase "secret", PBKDF2 with few iterations (Argon2 is slow under emulation)
#   erofs.img    an erofs file system to write into the opened LUKS volume
#   a.img a.hash a.roothash    erofs data, its hash tree and root hash (hex); b.* the same for other contents
#   a.roothash.p7s             a DER PKCS#7 signature of a.roothash's text by verity.crt
set -eu
dir=$1
stamp=$2
mkdir -p "$dir"
rm -f "$dir"/*
PATH=$PATH:/usr/sbin:/sbin
for tool in cryptsetup veritysetup mkfs.erofs openssl; do
        if ! command -v $tool >/dev/null; then
                echo "make-image-volumes.sh: $tool is missing (packages cryptsetup-bin, erofs-utils, openssl: run scripts/setup.sh)" >&2
                exit 0
        fi
done

tmp=$(mktemp -d "$dir/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

truncate -s 4M "$tmp/luks.img"
printf secret | cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --luks2-metadata-size 16k --luks2-keyslots-size 512k \
        --key-file=- "$tmp/luks.img" >/dev/null

mkdir -p "$tmp/tree"
echo ID=luks >"$tmp/tree/os-release"
mkfs.erofs --quiet "$tmp/erofs.img" "$tmp/tree"

for v in a b; do
        rm -rf "$tmp/tree"
        mkdir -p "$tmp/tree"
        echo "ID=$v" >"$tmp/tree/os-release"
        mkfs.erofs --quiet "$tmp/$v.img" "$tmp/tree"
        veritysetup format "$tmp/$v.img" "$tmp/$v.hash" | sed -n 's/^Root hash:[[:space:]]*//p' | tr -d '\n' >"$tmp/$v.roothash"
        test "$(wc -c <"$tmp/$v.roothash")" -eq 64
done

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/verity.key" -out "$tmp/verity.crt" -subj /CN=vm-verity \
        -days 36500 >/dev/null 2>&1
openssl cms -sign -nocerts -noattr -binary -in "$tmp/a.roothash" -signer "$tmp/verity.crt" -inkey "$tmp/verity.key" \
        -outform der -out "$tmp/a.roothash.p7s"
rm -rf "$tmp/tree" "$tmp/verity.key"

mv "$tmp"/* "$dir"/
touch "$stamp"
