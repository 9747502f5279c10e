#!/usr/bin/env bash
# Unpacks another architecture's development packages of scripts/packages/libraries.list, with everything
# they depend on, into a cache: the system root a cross build compiles and links against. Nothing is
# installed; the machine's dpkg stays as it is.
#
# Usage: fetch-sysroot.sh [CACHE_DIR] DEB_ARCH  (default cache: /var/cache/vexmora-sysroot)
# Result: CACHE_DIR/DEB_ARCH/current -> the unpacked packages.
# Safe to run again: a set already unpacked is kept; new versions in the archive replace the link.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deb-cache.sh

if (($# == 1)); then
        set -- /var/cache/vexmora-sysroot "$1"
fi
cache=$1
arch=$2
dir=$cache/$arch
if [[ $arch == "$(dpkg --print-architecture)" ]]; then
        echo "fetch-sysroot: $arch is this machine's architecture: its own packages are the system root" >&2
        exit 1
fi
deb_cache_apt "$arch"

mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' scripts/packages/libraries.list)
# The C++ library's headers and the compiler's own are the cross compiler's; the C library comes with the rest,
# the boot stub's host library links zlib and libfdt, and the guest's check programs GoogleTest (static
# libraries only).
packages+=(libc6-dev zlib1g-dev libfdt-dev libgtest-dev)
packages=("${packages[@]/%/:$arch}")

# apt's view of an empty system gives the whole closure; its file names carry the versions.
resolve() {
        apt-get "${deb_apt_opts[@]}" install --print-uris -qq -y --no-install-recommends "${packages[@]}" 2>/dev/null |
                sed -n "s/^'[^']*' \([^ ]*\.deb\) .*/\1/p" | sort
}
debs=$(resolve)
if [[ -z $debs ]]; then
        apt-get "${deb_apt_opts[@]}" update -qq
        debs=$(resolve)
fi
if [[ -z $debs ]]; then
        echo "fetch-sysroot: apt cannot resolve the development packages for $arch" >&2
        exit 1
fi
# The name follows the packages and this script: a change of either unpacks anew.
name=sysroot_$( (echo "$debs"; cat "$0") | sha256sum | cut -c1-16)

if [[ ! -e $dir/$name/.complete ]]; then
        mkdir -p "$dir"
        work=$(mktemp -d "$dir/.fetch.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        apt-get "${deb_apt_opts[@]}" install --download-only -qq -y --no-install-recommends \
                -o "Dir::Cache::Archives=$work/archives" "${packages[@]}" >/dev/null \
                2> >(grep -v 'performed unsandboxed' >&2)
        for deb in "$work"/archives/*.deb; do
                dpkg-deb -x "$deb" "$work/root"
        done
        # Links to absolute paths mean the target system's root: inside the cache they must stay inside it.
        while IFS= read -r -d '' link; do
                target=$(readlink "$link")
                [[ $target == /* ]] || continue
                ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$work/root$target")" "$link"
        done < <(find "$work/root" -type l -print0)
        # The cross compiler searches its own, older kernel headers before the system root's: a directory of
        # links to the system root's, which the toolchain file puts first.
        triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
        kernel=$work/root/usr/include/vx-kernel
        mkdir -p "$kernel"
        for deb in "$work"/archives/linux-libc-dev_*.deb; do
                for sub in $(dpkg-deb -c "$deb" | awk '{print $6}' | sed -n 's,^\./usr/include/\([^/]*\)/$,\1,p'); do
                        [[ $sub == "$triplet" ]] || ln -sfn "../$sub" "$kernel/$sub"
                done
        done
        ln -sfn "../$triplet/asm" "$kernel/asm"
        touch "$work/root/.complete"
        rm -rf "${dir:?}/$name"
        mv "$work/root" "$dir/$name"
fi
ln -sfn "$name" "$dir/current.new"
mv -T "$dir/current.new" "$dir/current"
# Earlier sets are a quarter of a gigabyte each.
for old in "$dir"/sysroot_*; do
        [[ $old == "$dir/$name" ]] || rm -rf "$old"
done
echo "fetch-sysroot: $dir/current -> $name"
