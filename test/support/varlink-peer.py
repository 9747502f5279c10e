#!/usr/bin/env python3
"""A varlink peer for the tests, written apart from the library: NUL-framed JSON over a socket on
descriptor 3 (LISTEN_FDS), standard input and output (VEXMORA_VARLINK_LISTEN=- or --stdio), and a
stand-in for the ssh client (run as VEXMORA_SSH) that logs its arguments to $VX_TEST_SSH_LOG.

Methods, all of interface "test":
  Echo {..}            replies with its parameters
  Error {name, parameters}  replies with that error
  More {count}         count replies, all but the last with "continues"
  Env {}               LISTEN_* variables, pid, whether descriptor 3 blocks
  Raw {frames, fds_at, n_fds, close}  writes each frame (text, NULs included) with its own send;
                       the frame at fds_at carries n_fds descriptors of /dev/null
  ReadFds {}           replies with the text read from each descriptor that came with the call
  SendFds {texts}      replies {} with one pipe per text, holding the text
  Close {}             closes the connection without a reply
  ShutdownWrite {}     shuts down its write side without a reply
  Never {}             never replies
"""

import json
import os
import socket
import sys


class Connection:
    def __init__(self, rfd, wfd):
        self.rfd, self.wfd = rfd, wfd
        self.sock = None
        try:
            self.sock = socket.socket(fileno=os.dup(rfd))
        except OSError:
            self.sock = None
        self.buf = b""
        self.fds = []

    def send(self, data, fds=()):
        if fds:
            socket.send_fds(self.sock, [data], list(fds))
        elif self.sock:
            self.sock.sendall(data)
        else:
            while data:
                data = data[os.write(self.wfd, data):]

    def reply(self, obj):
        self.send(json.dumps(obj, separators=(",", ":")).encode() + b"\0")

    def read_message(self):
        while b"\0" not in self.buf:
            if self.sock:
                data, fds, _, _ = socket.recv_fds(self.sock, 65536, 64)
                self.fds += fds
            else:
                data = os.read(self.rfd, 65536)
            if not data:
                return None
            self.buf += data
        text, self.buf = self.buf.split(b"\0", 1)
        fds, self.fds = self.fds, []
        return json.loads(text), fds


def handle(c, msg, fds):
    method = msg.get("method", "")
    params = msg.get("parameters") or {}
    more = msg.get("more", False)
    oneway = msg.get("oneway", False)
    name = method.rsplit(".", 1)[-1]

    if name == "Echo":
        out = [{"parameters": params}]
    elif name == "Error":
        out = [{"error": params["name"], "parameters": params.get("parameters", {})}]
    elif name == "More":
        n = params["count"]
        out = [{"parameters": {"index": i}, **({"continues": True} if i < n - 1 and more else {})}
               for i in range(n if more else 1)]
    elif name == "Env":
        import fcntl
        out = [{"parameters": {
            "LISTEN_FDS": os.environ.get("LISTEN_FDS"),
            "LISTEN_PID": os.environ.get("LISTEN_PID"),
            "LISTEN_FDNAMES": os.environ.get("LISTEN_FDNAMES"),
            "pid": os.getpid(),
            "blocking": not (fcntl.fcntl(3, fcntl.F_GETFL) & os.O_NONBLOCK),
        }}]
    elif name == "Raw":
        null = [os.open("/dev/null", os.O_RDONLY) for _ in range(params.get("n_fds", 0))]
        for i, frame in enumerate(params["frames"]):
            c.send(frame.encode(), null if i == params.get("fds_at", -1) else ())
        if params.get("close"):
            return False
        return True
    elif name == "ReadFds":
        texts = []
        for fd in fds:
            os.lseek(fd, 0, os.SEEK_SET) if os.path.isfile(f"/proc/self/fd/{fd}") else None
            texts.append(os.read(fd, 4096).decode())
        out = [{"parameters": {"texts": texts}}]
    elif name == "SendFds":
        pipes = []
        for t in params["texts"]:
            r, w = os.pipe()
            os.write(w, t.encode())
            os.close(w)
            pipes.append(r)
        c.send(b'{"parameters":{}}\0', pipes)
        return True
    elif name == "Close":
        return False
    elif name == "ShutdownWrite":
        c.sock.shutdown(socket.SHUT_WR)
        return True
    elif name == "Never":
        return True
    else:
        out = [{"error": "org.varlink.service.MethodNotFound", "parameters": {"method": method}}]

    if not oneway:
        for o in out:
            c.reply(o)
    return True


def serve(c):
    while True:
        m = c.read_message()
        if m is None:
            return
        if not handle(c, *m):
            return


def ssh_standin(args):
    with open(os.environ["VX_TEST_SSH_LOG"], "w") as f:
        json.dump(args, f)
    if args[0] == "-W":
        serve(Connection(0, 1))
        return
    # "-e none -T -- host command…": run the command here, as the remote side would.
    host = args.index("--") + 1
    os.execvp(args[host + 1], args[host + 1:])


def main():
    args = sys.argv[1:]
    if args and args[0] in ("-W", "-e"):
        ssh_standin(args)
    elif os.environ.get("VEXMORA_VARLINK_LISTEN") == "-" or "--stdio" in args:
        serve(Connection(0, 1))
    elif os.environ.get("LISTEN_FDS") == "1":
        serve(Connection(3, 3))
    else:
        sys.exit("no connection to serve")


if __name__ == "__main__":
    main()
