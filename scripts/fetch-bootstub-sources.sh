#!/usr/bin/env bash
# Unpacks the Debian source packages whose files the boot stub's build compiles into the image (zlib's raw
# inflater, libfdt) into a cache. The machine's own apt sources are left as they are: the source entries of the
# same archive live in an apt configuration inside the cache.
#
# Usage: fetch-bootstub-sources.sh [CACHE_DIR]  (default: /var/cache/vexmora-bootstub)
# Result: CACHE_DIR/<package>/current -> the unpacked source tree of each package.
# Safe to run again: a version already unpacked is kept; a new version in the archive replaces the link.
# A package whose files the archive does not serve is reported and left out; the build says what it then lacks.
# libfdt's package, which some mirrors do not serve, has a fallback: what apt said about it is shown only when the
# fallback fails too.
set -euo pipefail

cache=${1:-/var/cache/vexmora-bootstub}
# Each source package with the binary package the host tests link: the image compiles the same version.
packages=(zlib:zlib1g-dev device-tree-compiler:libfdt-dev)

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
# The source entries of every binary archive this machine uses, with the same keys.
sources=$apt_dir/sources.list
: >"$sources.new"
for f in /etc/apt/sources.list.d/*.sources; do
        [[ -e $f ]] || continue
        sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$sources.new"
        echo >>"$sources.new"
done
mv "$sources.new" "$apt_dir/sources.sources"
rm -f "$sources"
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
          -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
apt-get "${apt_opts[@]}" update -qq

# What apt said of a package that could not be fetched, by package, for a fallback that fails.
declare -A refused=()
for entry in "${packages[@]}"; do
        package=${entry%%:*} binary=${entry#*:}
        known=$(apt-cache "${apt_opts[@]}" showsrc --only-source "$package" | sed -n 's/^Version: //p' | sort -uV)
        version=$(dpkg-query -W -f '${Version}' "$binary" 2>/dev/null || true)
        if ! grep -qxF -- "$version" <<<"$known"; then
                version=$(tail -n1 <<<"$known")
        fi
        if [[ -z $version ]]; then
                echo "fetch-bootstub-sources: the archive has no source package $package" >&2
                continue
        fi
        # The epoch's colon has no place in a file name.
        name=${package}_${version//:/_}
        dir=$cache/$package
        if [[ ! -e $dir/$name/.complete ]]; then
                mkdir -p "$dir"
                work=$(mktemp -d "$dir/.fetch.XXXXXX")
                # As root apt warns that it cannot drop privileges for a download into this directory: expected.
                if ! (cd "$work" && apt-get "${apt_opts[@]}" source -qq "$package=$version" \
                        2>"$work.err" >/dev/null); then
                        refused[$package]="$(grep -v 'performed unsandboxed' "$work.err" || true)
fetch-bootstub-sources: cannot get the source package $package $version"
                        rm -rf "$work" "$work.err"
                        [[ $package == device-tree-compiler ]] || echo "${refused[$package]}" >&2
                        continue
                fi
                grep -v 'performed unsandboxed' "$work.err" >&2 || true
                rm -f "$work.err"
                tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
                touch "$tree/.complete"
                rm -rf "${dir:?}/$name"
                mv "$tree" "$dir/$name"
                rm -rf "$work"
        fi
        ln -sfn "$name" "$dir/current.new"
        mv -T "$dir/current.new" "$dir/current"
        echo "fetch-bootstub-sources: $dir/current -> $name"
done

# libfdt's own package may be missing from the archive's pool (its files answer 404 on some mirrors); the same
# library is vendored, unchanged, in the u-boot source package, whose libfdt directory alone is taken then.
fdt=$cache/device-tree-compiler
if [[ -n ${refused[device-tree-compiler]:-} && -e $fdt/current/libfdt/fdt.c ]]; then
        echo "fetch-bootstub-sources: $fdt/current -> $(readlink "$fdt/current") (libfdt from u-boot: the archive" \
                "does not serve device-tree-compiler's files)"
elif [[ ! -e $fdt/current/libfdt/fdt.c ]]; then
        version=$(apt-cache "${apt_opts[@]}" showsrc --only-source u-boot | sed -n 's/^Version: //p' | sort -uV | tail -n1)
        name=u-boot_${version//:/_}
        if [[ -n $version && ! -e $fdt/$name/.complete ]]; then
                mkdir -p "$fdt"
                work=$(mktemp -d "$fdt/.fetch.XXXXXX")
                if (cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "u-boot=$version" \
                        2> >(grep -v 'performed unsandboxed' >&2) >/dev/null) &&
                   tar -C "$work" -xf "$work"/u-boot_*.orig.tar.* --wildcards '*/scripts/dtc/libfdt/*'; then
                        rm -rf "${fdt:?}/$name"
                        mkdir -p "$fdt/$name"
                        mv "$work"/*/scripts/dtc/libfdt "$fdt/$name/libfdt"
                        touch "$fdt/$name/.complete"
                else
                        [[ -z ${refused[device-tree-compiler]:-} ]] || echo "${refused[device-tree-compiler]}" >&2
                        echo "fetch-bootstub-sources: cannot get libfdt from the source package u-boot $version" >&2
                fi
                rm -rf "$work"
        fi
        if [[ -e $fdt/$name/.complete ]]; then
                ln -sfn "$name" "$fdt/current.new"
                mv -T "$fdt/current.new" "$fdt/current"
                echo "fetch-bootstub-sources: $fdt/current -> $name (libfdt from u-boot: the archive does not" \
                        "serve device-tree-compiler's files)"
        fi
fi
