#!/usr/bin/env python3
"""A stand-in for the namespace-resource service, written apart from the library: NUL-framed JSON on
the listening socket at descriptor 3. Each call is appended to $NSR_LOG as one line of JSON (method,
parameters, what each passed descriptor is, and whether every descriptor index in the parameters names
one that came along); the reply is taken from $NSR_REPLIES, a JSON object of method name (without the
interface) to {"error": name} or {"parameters": {...}}, else {}.
"""

import json
import os
import socket

replies = json.loads(os.environ.get("NSR_REPLIES", "{}"))
log_path = os.environ["NSR_LOG"]
listener = socket.socket(fileno=3)


def handle(conn):
    buf, fds = b"", []
    while True:
        while b"\0" not in buf:
            data, got, _, _ = socket.recv_fds(conn, 65536, 16)
            fds += got
            if not data:
                return
            buf += data
        text, buf = buf.split(b"\0", 1)
        msg = json.loads(text)
        params = msg.get("parameters", {})
        kinds = [os.readlink("/proc/self/fd/%d" % fd) for fd in fds]
        indices = [v for k, v in params.items() if k.endswith("FileDescriptor")]
        ok = all(isinstance(i, int) and 0 <= i < len(fds) for i in indices)
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": msg["method"], "parameters": params, "fds": kinds, "indices_ok": ok},
                               sort_keys=True, separators=(",", ":")) + "\n")
        for fd in fds:
            os.close(fd)
        fds = []
        short = msg["method"].rsplit(".", 1)[-1]
        reply = replies.get(short, {"parameters": {}})
        conn.sendall(json.dumps(reply).encode() + b"\0")


while True:
    c, _ = listener.accept()
    with c:
        try:
            handle(c)
        except (ConnectionError, OSError):
            pass
