#!/usr/bin/env python3
"""A varlink client for the server tests, written apart from the library: NUL-framed JSON over an
AF_UNIX stream socket.

  varlink-client.py [--uid UID] [--pipeline] ADDRESS MESSAGE...

ADDRESS is a socket path, or "@name" for an abstract socket. Each MESSAGE is the JSON text of one
call, sent as it is; "+" opens a further connection for the calls that follow, keeping the earlier
ones open. Without --pipeline each call is sent once the replies to the one before it are
in; with it, all calls are sent at once. The replies to a call are read until one comes without
"continues": true; "oneway" calls get none. Every reply is printed on a line of its own, in compact
form, and "EOF" when the server closes the connection before a reply is complete. --uid drops to
that uid (and gid) before connecting.
"""

import json
import os
import socket
import sys


def main():
    args = sys.argv[1:]
    uid = None
    pipeline = False
    while args and args[0].startswith("--"):
        if args[0] == "--uid":
            uid = int(args[1])
            args = args[2:]
        elif args[0] == "--pipeline":
            pipeline = True
            args = args[1:]
        else:
            sys.exit("unknown option " + args[0])
    address, messages = args[0], args[1:]

    if uid is not None:
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)

    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("\0" + address[1:] if address.startswith("@") else address)
        return s

    sock = connect()
    kept = []
    buf = b""

    def read_reply():
        nonlocal buf
        while b"\0" not in buf:
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            buf += data
        text, buf = buf.split(b"\0", 1)
        return json.loads(text)

    def read_replies(call):
        # A call that is also "more" is refused: its answer is the end of the connection.
        if isinstance(call, dict) and call.get("oneway") and not call.get("more"):
            return True
        while True:
            reply = read_reply()
            if reply is None:
                print("EOF", flush=True)
                return False
            print(json.dumps(reply, separators=(",", ":")), flush=True)
            if not reply.get("continues"):
                return True

    calls = [None if m == "+" else json.loads(m) for m in messages]

    def send(m):
        try:
            sock.sendall(m.encode() + b"\0")
            return True
        except (BrokenPipeError, ConnectionResetError):
            print("EOF", flush=True)
            return False

    if pipeline:
        for m in messages:
            if not send(m):
                return
        for c in calls:
            if not read_replies(c):
                return
    else:
        for m, c in zip(messages, calls):
            if c is None:
                kept.append(sock)
                sock, buf = connect(), b""
            elif not send(m) or not read_replies(c):
                return


if __name__ == "__main__":
    main()
