#!/usr/bin/env python3
"""A user database service for the tests, written apart from the library: NUL-framed JSON varlink on a
socket path, answering every call from a script, and logging each call it gets.

  userdb-peer.py SOCKET SCRIPT LOG

SCRIPT is a JSON object:
  replies   list of replies, each {"parameters": {...}} or {"error": name, "parameters": {...}}; with
            "more" all are sent (all but the last with "continues"), without only the first
  refuse    parameter names answered with org.varlink.service.InvalidParameter when present
  silent    true: never answer
  delay     seconds to wait before answering
Each call received is appended to LOG as one line of JSON: {"method": ..., "parameters": ...}.
Prints "ready" once it listens.
"""

import json
import os
import socket
import sys
import threading
import time


def serve(conn, script, log_path):
    buf = b""
    while True:
        while b"\0" not in buf:
            data = conn.recv(65536)
            if not data:
                conn.close()
                return
            buf += data
        text, buf = buf.split(b"\0", 1)
        msg = json.loads(text)
        params = msg.get("parameters") or {}
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": msg.get("method"), "parameters": params}, sort_keys=True) + "\n")
        if script.get("silent"):
            continue
        time.sleep(script.get("delay", 0))
        refused = [p for p in script.get("refuse", []) if p in params]
        if refused:
            out = [{"error": "org.varlink.service.InvalidParameter", "parameters": {"parameter": refused[0]}}]
        else:
            replies = script.get("replies", [])
            if not msg.get("more"):
                replies = replies[:1]
            out = []
            for i, r in enumerate(replies):
                r = dict(r)
                if msg.get("more") and i < len(replies) - 1 and "error" not in r:
                    r["continues"] = True
                out.append(r)
        for r in out:
            conn.sendall(json.dumps(r).encode() + b"\0")


def main():
    path, script_text, log_path = sys.argv[1:4]
    script = json.loads(script_text)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    s.bind(path)
    s.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, script, log_path), daemon=True).start()


main()
