#!/bin/busybox sh
# Init of the VM test guest: mounts the API file systems, runs the test programs and reports each on the result port.
#
# Booted as "init": sets the guest up, then either runs every program of /vx/boot.conf in turn and powers off, or
# (mode pid1) hands PID 1 to the one program with exec. Such a program runs its tests and then execs "init report
# STATUS", which reports for it and powers off; a program that hands PID 1 on again has another process run
# "init report STATUS keep", which reports and leaves the power-off to PID 1.
#
# In a guest that the kernel starts vexmora-init in (mode init), this is a tool of its units: "init guest" (the unit
# vx-guest.service) loads the modules and reports the boot, "init start" (before the program's check unit) reports
# the program's start, and the program reports with "init report STATUS keep".
#
# Result port protocol, one frame a line; this script is the port's only writer (the port admits one opener, and
# it is kept from the programs), and their output only ever crosses it base64-encoded:
#   VXVM1 BOOT <kernel release>
#   VXVM1 NOTE <text>                        something the host shows with the results
#   VXVM1 START <name>
#   VXVM1 RESULT <name> <wait status> <timed out: 0|1> <output bytes> <output sha256>
#   <output, base64, any number of lines>
#   VXVM1 END <name>
#   VXVM1 DONE

PATH=/usr/sbin:/usr/bin:/sbin:/bin
VX_VM_GUEST=1
export PATH VX_VM_GUEST
conf=/vx/boot.conf

die() {
        echo "vx-init: $*" >&2
        poweroff -f
}

conf_get() {
        sed -n "s/^$1 //p" "$conf"
}

frame() {
        echo "VXVM1 $*" >&3
}

# The port's device node appears only once the driver has heard of the port from the host, after insmod returned;
# busybox offers nothing to wait on, so poll briefly.
open_port() {
        tries=0
        while :; do
                for d in /sys/class/virtio-ports/*; do
                        if [ "$(cat "$d/name" 2>/dev/null)" = vx.results ] && [ -c "/dev/${d##*/}" ]; then
                                exec 3>"/dev/${d##*/}" || die "cannot open the result port /dev/${d##*/}"
                                return
                        fi
                done
                tries=$((tries + 1))
                [ "$tries" -le 1000 ] || die "the result port did not appear"
                usleep 10000
        done
}

report() { # name status timed-out output-file
        size=$(wc -c <"$4")
        sum=$(sha256sum <"$4")
        frame RESULT "$1" "$2" "$3" "$size" "${sum%% *}"
        base64 "$4" >&3
        frame END "$1"
}

finish() {
        frame DONE
        exec 3>&-
        poweroff -f
}

# Programs sit at their paths on the host, which may be under /run or /tmp: carry them into the new tmpfs.
mount_tmpfs() { # dir mode
        if [ -z "$(ls -A "$1")" ]; then
                mount -t tmpfs -o mode="$2" tmpfs "$1"
                return
        fi
        mv "$1" /vx/carry
        mkdir "$1"
        mount -t tmpfs -o mode="$2" tmpfs "$1"
        cp -a /vx/carry/. "$1"/
        rm -rf /vx/carry
}

setup() {
        /bin/busybox --install -s /bin
        mount -t proc proc /proc
        mount -t sysfs sysfs /sys
        mount -t devtmpfs devtmpfs /dev
        mkdir -p /dev/pts /dev/shm
        mount -t devpts devpts /dev/pts
        mount -t tmpfs -o mode=1777 tmpfs /dev/shm
        mount_tmpfs /run 0755
        mount_tmpfs /tmp 1777
        mount -t cgroup2 cgroup2 /sys/fs/cgroup || die "cannot mount cgroup2"
        for m in $(conf_get module); do
                insmod "/vx/modules/$m" || die "cannot load $m"
        done
        # Booted through UEFI: the firmware's variables, once their file system is there.
        if [ -d /sys/firmware/efi/efivars ] && grep -qw efivarfs /proc/filesystems; then
                mount -t efivarfs efivarfs /sys/firmware/efi/efivars || die "cannot mount efivarfs"
        fi
        open_port
        frame BOOT "$(uname -r)"
        for c in $(cat /sys/fs/cgroup/cgroup.controllers); do
                echo "+$c" >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null ||
                        frame NOTE "cgroup controller $c could not be enabled in the root's subtree_control"
        done
        while read -r kv; do
                [ -n "$kv" ] && export "$kv"
        done <<EOF
$(conf_get env)
EOF
        # For the check unit of a program that hands PID 1 on to vexmora-init (guest-layout.h).
        conf_get env >/vx/check.env
        mkdir -p /vx/out
}

# Runs one program with its output in a file, killing it when it outlives the time limit.
run_one() { # name path limit
        out=/vx/out/$1
        frame START "$1"
        (cd /tmp && exec "$2") </dev/null >"$out" 2>&1 3>&- &
        pid=$!
        (
                sleep "$3" &
                s=$!
                trap 'kill $s; exit 0' TERM
                wait $s && : >"$out.timeout" && kill -KILL $pid
        ) </dev/null >/dev/null 2>&1 3>&- &
        watch=$!
        wait $pid
        status=$?
        kill $watch 2>/dev/null
        wait $watch
        timedout=0
        [ -e "$out.timeout" ] && timedout=1
        report "$1" "$status" "$timedout" "$out"
}

if [ "$1" = guest ]; then
        # A stage before may have loaded them: a root entered from an initramfs.
        for m in $(conf_get module); do
                [ -d "/sys/module/$(echo "${m%%.ko*}" | tr - _)" ] || insmod "/vx/modules/$m" || die "cannot load $m"
        done
        open_port
        frame BOOT "$(uname -r)"
        exit 0
fi
if [ "$1" = start ]; then
        name=$(conf_get program | cut -d' ' -f1)
        open_port
        frame START "$name"
        echo "vx-init: checking $name"
        exit 0
fi
if [ "$1" = report ]; then
        open_port
        name=$(conf_get program | cut -d' ' -f1)
        : >/vx/out/"$name"
        report "$name" "$2" 0 /vx/out/"$name"
        # "keep": the program's successor as PID 1 ends the boot itself.
        if [ "$3" = keep ]; then
                frame DONE
                exit 0
        fi
        finish
fi

setup
limit=$(conf_get timeout)
if [ "$(conf_get mode)" = pid1 ]; then
        set -- $(conf_get program)
        frame START "$1"
        exec 3>&-
        echo "vx-init: handing PID 1 to $1"
        cd /tmp
        export VX_VM_REPORTER=/vx/init
        # Its descriptors on the console of /dev, not on the node of the RAM disk that /dev covers now: so the
        # console's name is found from the descriptor alone.
        exec "$2" </dev/console >/dev/console 2>&1
fi
conf_get program | while read -r name path; do
        run_one "$name" "$path" "$limit"
done
finish
