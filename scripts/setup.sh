#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$(dpkg --print-architecture)
# The VM tests boot a guest of the build's own architecture under qemu's software emulation.
case $arch in
amd64) qemu=qemu-system-x86 ;;
arm64) qemu=qemu-system-arm ;;
*) echo "setup: no VM test set-up for $arch" >&2; exit 1 ;;
esac
# clang builds in CI too; its sanitizer and libFuzzer runtimes and llvm's symbolizer serve scripts/fuzz.sh.
packages=(build-essential cmake ninja-build ccache pkg-config g++ clang libclang-rt-dev llvm libgtest-dev libgmock-dev
          libbenchmark-dev libabsl-dev libev-dev libevent-dev libuv1-dev libcap-dev iproute2 util-linux procps valgrind python3 "$qemu" busybox-static attr
          liblzma-dev liblz4-dev libzstd-dev xz-utils lz4 zstd btrfs-progs acl keyutils)
missing=()
for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The guest's kernel: Debian's, unpacked into a cache rather than installed over the host's.
./test/vm/fetch-kernel.sh /var/cache/vexmora-vm "$arch"
