#!/usr/bin/env bash
# Unpacks the header of Debian's libcryptsetup into a cache, never installing its development package: that
# depends on development packages that must not be installed on the build machine. The library itself
# (libcryptsetup12) is installed as usual; the shared library opens it at run time.
#
# Usage: fetch-cryptsetup.sh [CACHE_DIR] [DEB_ARCH]  (defaults: /var/cache/vexmora-cryptsetup, this machine's
# architecture)
# Result: CACHE_DIR/DEB_ARCH/current -> the unpacked package (usr/include/libcryptsetup.h).
# Safe to run again: a version already unpacked is kept; a new version in the archive replaces the link.
set -euo pipefail
. "$(dirname "$0")/deb-cache.sh"

cache=${1:-/var/cache/vexmora-cryptsetup}
arch=${2:-$(dpkg --print-architecture)}
deb_cache_apt "$arch"
package=libcryptsetup-dev

version=$(deb_cache_version $package "$arch")
if [[ -z $version ]]; then
        echo "fetch-cryptsetup: the archive has no $package for $arch" >&2
        exit 1
fi
# The epoch's colon has no place in a file name.
name=cryptsetup_${version//:/_}
deb_cache_unpack "$cache/$arch" "$name" "$package:$arch=$version"
echo "fetch-cryptsetup: $cache/$arch/current -> $name"
