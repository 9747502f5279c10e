#!/usr/bin/env bash
# Unpacks Debian's TPM2 software stack (headers, libraries, TCTI modules) and tpm2-tools into a cache, never
# installing them: their packages depend on one that must not be installed on the build machine.
#
# Usage: fetch-tss2.sh [CACHE_DIR] [DEB_ARCH]  (defaults: /var/cache/vexmora-tss2, this machine's architecture)
# Result: CACHE_DIR/DEB_ARCH/current -> the unpacked packages (usr/include/tss2, usr/lib/<triplet>, usr/bin).
# Safe to run again: a set already unpacked is kept; new versions in the archive replace the link.
set -euo pipefail

cache=${1:-/var/cache/vexmora-tss2}
arch=${2:-$(dpkg --print-architecture)}
dir=$cache/$arch
# The build reads the headers; the tests load the libraries and modules and run the tools.
packages=(libtss2-dev libtss2-esys-3.0.2-0 libtss2-fapi1 libtss2-mu0 libtss2-rc0 libtss2-sys1 libtss2-tctildr0
          libtss2-tcti-device0 libtss2-tcti-swtpm0 libtss2-tcti-mssim0 libtss2-tcti-cmd0 tpm2-tools)

version_of() {
        apt-cache show --no-all-versions "$1:$arch" 2>/dev/null | sed -n 's/^Version: //p' | head -n1
}
stack=$(version_of libtss2-dev)
if [[ -z $stack ]]; then
        apt-get update -qq
        stack=$(version_of libtss2-dev)
fi
tools=$(version_of tpm2-tools)
if [[ -z $stack || -z $tools ]]; then
        echo "fetch-tss2: the archive has no libtss2-dev or tpm2-tools for $arch" >&2
        exit 1
fi
name=tss2_${stack}_tools_${tools}

if [[ ! -e $dir/$name/.complete ]]; then
        mkdir -p "$dir"
        work=$(mktemp -d "$dir/.fetch.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        # As root apt warns that it cannot drop privileges for a download into this directory: expected here.
        (cd "$work" && apt-get download -qq "${packages[@]/%/:$arch}" 2> >(grep -v 'performed unsandboxed' >&2))
        for deb in "$work"/*.deb; do
                dpkg-deb -x "$deb" "$work/root"
        done
        touch "$work/root/.complete"
        rm -rf "${dir:?}/$name"
        mv "$work/root" "$dir/$name"
fi
ln -sfn "$name" "$dir/current.new"
mv -T "$dir/current.new" "$dir/current"
echo "fetch-tss2: $dir/current -> $name"
