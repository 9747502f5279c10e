#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$(dpkg --print-architecture)
# The VM tests boot a guest of the build's own architecture under qemu's software emulation, some through
# that architecture's UEFI firmware.
case $arch in
amd64) qemu=qemu-system-x86 firmware=ovmf ;;
arm64) qemu=qemu-system-arm firmware=qemu-efi-aarch64 ;;
*) echo "setup: no VM test set-up for $arch" >&2; exit 1 ;;
esac
# Each list in scripts/packages names one package per line; "#" starts a comment.
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' scripts/packages/*.list)
packages+=("$qemu" "$firmware")
# One query for all of them: what it lists as installed is there, the rest is missing.
mapfile -t installed < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null |
        sed -n 's/\tinstall ok installed$//p')
missing=()
for p in "${packages[@]}"; do
        [[ " ${installed[*]} " == *" ${p%%:*} "* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # apt would otherwise upgrade what else its source package built along with a package (bpftool comes
        # from the kernel's source, as linux-libc-dev does), and newer kernel headers may not compile as C++.
        apt-get install -y -qq --no-install-recommends -o APT::Get::Upgrade-By-Source-Package=false "${missing[@]}"
fi
# The caches below are filled in three groups that run side by side: this architecture's packages, another
# architecture's (which share one apt configuration, so one at a time) and the boot stub's sources (an apt
# configuration of their own). The set-up fails if any of them does.
fetches=()
fetch() {
        "$@" &
        fetches+=($!)
}
native() {
        # The guest's kernel: Debian's, unpacked into a cache rather than installed over the host's.
        ./test/vm/fetch-kernel.sh /var/cache/vexmora-vm "$arch"
        # The TPM2 software stack and tpm2-tools (the latter needs the curl and json-c libraries of tests.list),
        # and libcryptsetup's header, unpacked into caches: their packages depend on ones that must not be
        # installed here.
        ./scripts/fetch-tss2.sh /var/cache/vexmora-tss2 "$arch"
        ./scripts/fetch-cryptsetup.sh /var/cache/vexmora-cryptsetup "$arch"
}
arm64() {
        # The boot stub's tests boot Debian's arm64 kernel behind it on every host.
        ./test/vm/fetch-kernel.sh /var/cache/vexmora-vm arm64
        # Elsewhere the system is also built for 64-bit Arm, against a system root of Debian's arm64 packages
        # with the TPM2 stack's and libcryptsetup's headers of the same architecture, all unpacked into caches.
        ./scripts/fetch-sysroot.sh /var/cache/vexmora-sysroot arm64
        ./scripts/fetch-tss2.sh /var/cache/vexmora-tss2 arm64
        ./scripts/fetch-cryptsetup.sh /var/cache/vexmora-cryptsetup arm64
}
fetch native
[[ $arch == arm64 ]] || fetch arm64
# The sources the boot stub's image compiles (zlib's inflater), unpacked from Debian's source packages.
fetch ./scripts/fetch-bootstub-sources.sh /var/cache/vexmora-bootstub
status=0
for f in "${fetches[@]}"; do
        wait "$f" || status=1
done
exit "$status"
