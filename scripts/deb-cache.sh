# Sourced by the scripts that unpack Debian packages into a cache rather than install them.

# The archive's version of package for arch, after an update of the lists if it knows none; empty when it has none.
deb_cache_version() {
        local v
        v=$(apt-cache show --no-all-versions "$1:$2" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
        if [[ -z $v ]]; then
                apt-get update -qq
                v=$(apt-cache show --no-all-versions "$1:$2" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
        fi
        echo "$v"
}

# Usage: deb_cache_unpack DIR NAME PACKAGE...  (each PACKAGE as apt-get download takes it)
# Unpacks the packages into DIR/NAME, unless a complete set is there already, and points DIR/current at it.
deb_cache_unpack() {
        local dir=$1 name=$2
        shift 2
        if [[ ! -e $dir/$name/.complete ]]; then
                mkdir -p "$dir"
                local work
                work=$(mktemp -d "$dir/.fetch.XXXXXX")
                # As root apt warns that it cannot drop privileges for a download into this directory: expected.
                if ! (cd "$work" && apt-get download -qq "$@" 2> >(grep -v 'performed unsandboxed' >&2)); then
                        rm -rf "$work"
                        return 1
                fi
                for deb in "$work"/*.deb; do
                        dpkg-deb -x "$deb" "$work/root"
                done
                touch "$work/root/.complete"
                rm -rf "${dir:?}/$name"
                mv "$work/root" "$dir/$name"
                rm -rf "$work"
        fi
        ln -sfn "$name" "$dir/current.new"
        mv -T "$dir/current.new" "$dir/current"
}
