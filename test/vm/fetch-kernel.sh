#!/usr/bin/env bash
# Unpacks Debian's current kernel package for the VM tests into a cache, leaving the host's /boot alone.
#
# Usage: fetch-kernel.sh [CACHE_DIR] [DEB_ARCH]  (defaults: /var/cache/vexmora-vm, this machine's architecture)
# Result: CACHE_DIR/DEB_ARCH/current -> the unpacked package (boot/vmlinuz-*, lib/modules/* with modules.dep).
# Safe to run again: a kernel already unpacked is kept; a new one in the archive replaces the link.
set -euo pipefail

cache=${1:-/var/cache/vexmora-vm}
arch=${2:-$(dpkg --print-architecture)}
meta=linux-image-$arch
dir=$cache/$arch

. "$(dirname "$0")/../../scripts/deb-cache.sh"
deb_cache_apt "$arch"
apt_opts=("${deb_apt_opts[@]}")

# The flavour metapackage depends on exactly one versioned image package: that is the kernel we boot.
resolve() {
        apt-cache "${apt_opts[@]}" depends "$meta" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1
}
image=$(resolve)
if [[ -z $image ]]; then
        apt-get "${apt_opts[@]}" update -qq
        image=$(resolve)
fi
if [[ -z $image ]]; then
        echo "fetch-kernel: cannot resolve the kernel package that $meta depends on" >&2
        exit 1
fi
version=$(apt-cache "${apt_opts[@]}" show --no-all-versions "$image" | sed -n 's/^Version: //p' | head -n1)
name=${image}_${version}

if [[ ! -e $dir/$name/.complete ]]; then
        mkdir -p "$dir"
        work=$(mktemp -d "$dir/.fetch.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        # As root apt warns that it cannot drop privileges for a download into this directory: expected here.
        (cd "$work" && apt-get "${apt_opts[@]}" download -qq "$image:$arch" 2> >(grep -v 'performed unsandboxed' >&2))
        dpkg-deb -x "$work"/*.deb "$work/root"
        release=$(ls "$work/root/boot" | sed -n 's/^vmlinuz-//p' | head -n1)
        for moddir in "$work/root/lib/modules/$release" "$work/root/usr/lib/modules/$release"; do
                if [[ -d $moddir ]]; then
                        # The package leaves modules.dep to its install script; busybox brings a depmod.
                        busybox depmod -b "${moddir%/lib/modules/$release}" "$release"
                fi
        done
        touch "$work/root/.complete"
        rm -rf "${dir:?}/$name"
        mv "$work/root" "$dir/$name"
fi
ln -sfn "$name" "$dir/current.new"
mv -T "$dir/current.new" "$dir/current"
echo "fetch-kernel: $dir/current -> $name"

# A guest of another architecture cannot run the host's busybox: its own static one is unpacked beside the kernel.
if ((${#apt_opts[@]})); then
        version=$(apt-cache "${apt_opts[@]}" show --no-all-versions busybox-static | sed -n 's/^Version: //p' | head -n1)
        name=busybox-static_${version//:/_}
        if [[ -n $version && ! -e $dir/$name/.complete ]]; then
                work=$(mktemp -d "$dir/.fetch.XXXXXX")
                (cd "$work" && apt-get "${apt_opts[@]}" download -qq "busybox-static:$arch" \
                        2> >(grep -v 'performed unsandboxed' >&2))
                dpkg-deb -x "$work"/*.deb "$work/root"
                touch "$work/root/.complete"
                rm -rf "${dir:?}/$name"
                mv "$work/root" "$dir/$name"
                rm -rf "$work"
        fi
        ln -sfn "$name" "$dir/busybox.new"
        mv -T "$dir/busybox.new" "$dir/busybox"
        echo "fetch-kernel: $dir/busybox -> $name"
fi
