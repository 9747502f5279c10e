# Sourced by the scripts that unpack Debian packages into a cache rather than install them.

# Another architecture's packages come through an apt configuration of its own, in DEB_APT_DIR (default
# /var/cache/vexmora-apt) under the architecture's name: the machine's dpkg and apt lists stay as they are.
# deb_cache_apt ARCH sets deb_apt_opts to the options that select it; empty for the machine's own.
deb_apt_opts=()
deb_cache_apt() {
        local arch=$1
        deb_apt_opts=()
        if [[ $arch == "$(dpkg --print-architecture)" ]] || dpkg --print-foreign-architectures | grep -qxF -- "$arch"; then
                return 0
        fi
        local dir=${DEB_APT_DIR:-/var/cache/vexmora-apt}/$arch
        mkdir -p "$dir/lists/partial" "$dir/archives/partial"
        deb_apt_opts=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" -o "Dir::State::Lists=$dir/lists"
                      -o "Dir::State::status=$dir/status" -o "Dir::Cache::Archives=$dir/archives"
                      -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
        [[ -e $dir/status ]] || : >"$dir/status"
        [[ -n $(ls "$dir/lists" 2>/dev/null | grep -v partial) ]] || apt-get "${deb_apt_opts[@]}" update -qq
}

# The archive's version of package for arch, after an update of the lists if it knows none; empty when it has none.
deb_cache_version() {
        local v
        deb_cache_apt "$2"
        v=$(apt-cache "${deb_apt_opts[@]}" show --no-all-versions "$1:$2" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
        if [[ -z $v ]]; then
                apt-get "${deb_apt_opts[@]}" update -qq
                v=$(apt-cache "${deb_apt_opts[@]}" show --no-all-versions "$1:$2" 2>/dev/null | sed -n 's/^Version: //p' |
                        head -n1)
        fi
        echo "$v"
}

# Usage: deb_cache_unpack DIR NAME PACKAGE...  (each PACKAGE as apt-get download takes it, in the architecture
# deb_cache_apt selected)
# Unpacks the packages into DIR/NAME, unless a complete set is there already, and points DIR/current at it.
deb_cache_unpack() {
        local dir=$1 name=$2
        shift 2
        if [[ ! -e $dir/$name/.complete ]]; then
                mkdir -p "$dir"
                local work
                work=$(mktemp -d "$dir/.fetch.XXXXXX")
                # As root apt warns that it cannot drop privileges for a download into this directory: expected.
                if ! (cd "$work" && apt-get "${deb_apt_opts[@]}" download -qq "$@" 2> >(grep -v 'performed unsandboxed' >&2)); then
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
