#!/usr/bin/env bash
# Checks what `cmake --install BUILD --prefix /usr` put below a DESTDIR: the layout the system's programs and the
# libraries' users rely on, then the consumer program built against that tree alone, once with pkg-config and once
# with find_package(vexmora), and run.
#   test/install/check-install.sh DESTDIR SCRATCH
set -euo pipefail
dest=$(realpath "$1")
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
libdir=$dest/usr/lib/$(gcc -print-multiarch)
fail() {
        echo "install: $*" >&2
        exit 1
}

# The libraries: the link name to the soname, the soname to the file of the release.
for lib in libvexmora-shared libvexmora-core; do
        [[ $(readlink "$libdir/$lib.so") == "$lib.so.1" ]] || fail "$libdir/$lib.so is not a link to $lib.so.1"
        [[ $(readlink "$libdir/$lib.so.1") == "$lib.so.1."* ]] || fail "$libdir/$lib.so.1 is not a link to the release"
        soname=$(readelf -d "$libdir/$lib.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
        [[ $soname == "$lib.so.1" ]] || fail "$lib has the soname '$soname'"
done
# The programs where the manager pins and the kernel starts them, and nothing installed keeps a run path into the
# build tree.
for program in vexmora-executor vexmora-init; do
        [[ -x $dest/usr/lib/vexmora/$program ]] || fail "no program $dest/usr/lib/vexmora/$program"
done
for f in "$dest/usr/lib/vexmora/vexmora-executor" "$dest/usr/lib/vexmora/vexmora-init" "$libdir"/libvexmora-*.so.1; do
        if readelf -d "$f" | grep -q 'R\(UN\)\?PATH'; then
                fail "$f keeps a run path: $(readelf -d "$f" | grep 'R\(UN\)\?PATH')"
        fi
done
[[ $(head -c 2 "$dest/usr/share/vexmora/bootstub.efi") == MZ ]] || fail "no boot stub image in $dest/usr/share/vexmora"
for d in etc/vexmora/system etc/vexmora/user usr/lib/vexmora/user; do
        [[ -d $dest/$d && -z $(ls -A "$dest/$d") ]] || fail "no empty unit directory /$d"
done
# The vendor's system units: the default target an alias of multi-user.target (test-installed-units loads them).
[[ $(readlink "$dest/usr/lib/vexmora/system/default.target") == multi-user.target &&
        -f $dest/usr/lib/vexmora/system/multi-user.target ]] || fail "no default.target in /usr/lib/vexmora/system"

# pkg-config reads the tree's files, whose paths lie below the DESTDIR; the Debian libraries named in
# Requires.private must all be there for a static link's flags.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
pkg-config --exists --print-errors --static libvexmora-shared libvexmora-core
mkdir -p "$scratch"
# Every public header compiles on its own, as C and as C++.
cflags=$(pkg-config --cflags libvexmora-shared)
for h in "$dest"/usr/include/vexmora/*.h; do
        # shellcheck disable=SC2086
        echo "#include <vexmora/${h##*/}>" | cc -std=gnu11 -fsyntax-only -Wall -Wextra -Werror $cflags -x c - ||
                fail "${h##*/} does not compile alone as C"
        # shellcheck disable=SC2086
        echo "#include <vexmora/${h##*/}>" | c++ -std=gnu++20 -fsyntax-only -Wall -Wextra -Werror $cflags -x c++ - ||
                fail "${h##*/} does not compile alone as C++"
done
# shellcheck disable=SC2046
cc -std=gnu11 -Wall -Wextra -Werror -o "$scratch/consumer-pkg-config" "$here/consumer.c" \
        $(pkg-config --cflags --libs libvexmora-shared)
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
cmake -S "$here" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$dest/usr" -DVX_INSTALL_ROOT="$dest" >/dev/null
cmake --build "$scratch/cmake" >/dev/null

for program in "$scratch/consumer-pkg-config" "$scratch/cmake/consumer"; do
        loaded=$(LD_LIBRARY_PATH=$libdir ldd "$program" | sed -n 's/.*libvexmora-shared.so.1 => \(\S*\) .*/\1/p')
        [[ $loaded == "$libdir/libvexmora-shared.so.1" ]] || fail "$program loads libvexmora-shared from '$loaded'"
        LD_LIBRARY_PATH=$libdir "$program"
done
echo "install: the tree below $dest holds what it should, and a program builds and runs against it"
