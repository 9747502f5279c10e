#!/usr/bin/python3
# A stand-in for the image-mounting service for one call: records the request and the number of descriptors
# that came with it, then answers as the case file says, passing detached clones of the listed directories.
import ctypes
import json
import os
import socket
import sys

ADDRESS = "/run/vexmora/io.vexmora.MountFileSystem"
OPEN_TREE_CLONE = 1
OPEN_TREE_CLOEXEC = os.O_CLOEXEC
NR_OPEN_TREE = 428

case_file, record_file = sys.argv[1], sys.argv[2]
with open(case_file) as f:
    case = json.load(f)

libc = ctypes.CDLL(None, use_errno=True)
os.makedirs(os.path.dirname(ADDRESS), exist_ok=True)
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(ADDRESS + ".tmp")
srv.listen(1)
os.rename(ADDRESS + ".tmp", ADDRESS)

conn, _ = srv.accept()
data, fds = b"", []
while not data.endswith(b"\0"):
    msg, anc, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(16 * 4))
    if not msg:
        break
    data += msg
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds += list(memoryview(payload).cast("i"))
request = json.loads(data.rstrip(b"\0"))
with open(record_file, "w") as f:
    json.dump({"request": request, "fds": len(fds)}, f)

send = []
for path in case.get("fds", []):
    fd = libc.syscall(NR_OPEN_TREE, -100, path.encode(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC)
    if fd < 0:
        sys.exit("open_tree %s: %s" % (path, os.strerror(ctypes.get_errno())))
    send.append(fd)
if "error" in case:
    reply = {"error": case["error"], "parameters": {}}
else:
    reply = {"parameters": case["reply"]}
payload = json.dumps(reply).encode() + b"\0"
anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, bytes(memoryview(bytearray(b"".join(fd.to_bytes(4, sys.byteorder) for fd in send)))))] if send else []
conn.sendmsg([payload], anc)
conn.close()
