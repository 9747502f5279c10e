#!/usr/bin/env bash
# Unpacks Debian's TPM2 software stack (headers, libraries, TCTI modules) and tpm2-tools into a cache, never
# installing them: their packages depend on one that must not be installed on the build machine.
#
# Usage: fetch-tss2.sh [CACHE_DIR] [DEB_ARCH]  (defaults: /var/cache/vexmora-tss2, this machine's architecture)
# Result: CACHE_DIR/DEB_ARCH/current -> the unpacked packages (usr/include/tss2, usr/lib/<triplet>, usr/bin).
# Safe to run again: a set already unpacked is kept; new versions in the archive replace the link.
set -euo pipefail
. "$(dirname "$0")/deb-cache.sh"

cache=${1:-/var/cache/vexmora-tss2}
arch=${2:-$(dpkg --print-architecture)}
deb_cache_apt "$arch"
dir=$cache/$arch
# The build reads the headers; the tests load the libraries and modules and run the tools.
packages=(libtss2-dev libtss2-esys-3.0.2-0 libtss2-fapi1 libtss2-mu0 libtss2-rc0 libtss2-sys1 libtss2-tctildr0
          libtss2-tcti-device0 libtss2-tcti-swtpm0 libtss2-tcti-mssim0 libtss2-tcti-cmd0 tpm2-tools)

stack=$(deb_cache_version libtss2-dev "$arch")
tools=$(deb_cache_version tpm2-tools "$arch")
if [[ -z $stack || -z $tools ]]; then
        echo "fetch-tss2: the archive has no libtss2-dev or tpm2-tools for $arch" >&2
        exit 1
fi
name=tss2_${stack}_tools_${tools}
deb_cache_unpack "$dir" "$name" "${packages[@]/%/:$arch}"
echo "fetch-tss2: $dir/current -> $name"
