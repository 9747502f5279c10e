#!/bin/sh
# The journal writer's peer: rsyslogd, unpacked from its Debian packages (never installed: their
# scripts would start a host daemon), run in private mount and network namespaces, receiving N records
# of 8 fields over its socket and writing them to a tmpfs file.
#   journal-rsyslog-peer.sh WORKDIR N     prints "entries/s RATE"
set -eu
work=$1
n=$2
root=$work/root
if [ ! -x "$root/usr/sbin/rsyslogd" ]; then
        mkdir -p "$work/debs" "$root"
        (cd "$work/debs" && apt-get download rsyslog libestr0 libfastjson4 liblognorm5 >/dev/null 2>&1)
        for deb in "$work"/debs/*.deb; do
                dpkg-deb -x "$deb" "$root"
        done
fi

exec unshare --mount --net --fork sh -eu -c '
root=$1
n=$2
mount -t tmpfs tmpfs /mnt
lib=$(dirname "$(find "$root" -name "imuxsock.so" | head -n 1)")
cat >/mnt/rsyslog.conf <<EOF
global(workDirectory="/mnt")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="/mnt/log.sock" RateLimit.Interval="0" CreatePath="on")
template(name="plain" type="string" string="%timegenerated% %HOSTNAME% %syslogtag%%msg%\n")
action(type="omfile" file="/mnt/out.log" template="plain" asyncWriting="off" flushOnTXEnd="on" ioBufferSize="256k")
EOF
LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu:$root/lib/x86_64-linux-gnu" \
        "$root/usr/sbin/rsyslogd" -n -f /mnt/rsyslog.conf -i /mnt/rsyslogd.pid -M "$lib" &
daemon=$!
while [ ! -S /mnt/log.sock ]; do sleep 0.05; done
/usr/bin/python3 - "$n" <<EOF
import socket, sys, time
n = int(sys.argv[1])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.connect("/mnt/log.sock")
records = []
for i in range(n):
    records.append((
        "<14>bench-daemon[%d]: Accepted connection %d from 192.0.2.%d port %d on the listening socket of the "
        "service PRIORITY=6 SYSLOG_IDENTIFIER=bench-daemon _UID=0 _COMM=bench-daemon "
        "CODE_FILE=src/daemon/accept-loop.c _HOSTNAME=bench-host.example.org"
        % (1000 + i % 64, i, i % 250, 40000 + i % 20000)).encode())
start = time.monotonic()
for r in records:
    s.send(r)
# Done when the last record is in the file.
tail = b"Accepted connection %d " % (n - 1)
while True:
    try:
        f = open("/mnt/out.log", "rb")
    except FileNotFoundError:
        time.sleep(0.01)
        continue
    with f:
        f.seek(0, 2)
        size = f.tell()
        f.seek(max(0, size - 4096))
        if tail in f.read():
            break
    time.sleep(0.01)
print("entries/s %.0f" % (n / (time.monotonic() - start)))
EOF
kill "$daemon"
wait "$daemon" || true
' sh "$root" "$n"
