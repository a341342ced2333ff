#!/usr/bin/env python3
"""A minimal WebSocket client for the controller's streams.

Usage: ws_client.py PORT TARGET FRAMES SECONDS [Header: value ...]
Prints the status line, then each text frame's payload on its own line, until
FRAMES frames arrived or SECONDS passed. A refused handshake prints the status
line and the body.
"""
import base64
import os
import socket
import sys
import time


def main():
    port, target, frames, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    headers = sys.argv[5:]
    key = base64.b64encode(os.urandom(16)).decode()
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    req = [f"GET {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket",
           "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"] + headers
    s.sendall(("\r\n".join(req) + "\r\n\r\n").encode())
    data = b""
    deadline = time.time() + seconds
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    print(lines[0], flush=True)
    if " 101 " not in lines[0]:
        s.settimeout(1)
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                rest += chunk
        except OSError:
            pass
        print(rest.decode(errors="replace"), flush=True)
        return
    buf = rest
    got = 0
    while got < frames and time.time() < deadline:
        while len(buf) >= 2:
            if buf[0] & 0x80 == 0 or buf[1] & 0x80:  # fragmented or masked: not what the server sends
                print("BAD FRAME", flush=True)
                return
            n, off = buf[1] & 0x7F, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, off = int.from_bytes(buf[2:4], "big"), 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, off = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) < off + n:
                break
            print(buf[off:off + n].decode(errors="replace").rstrip("\n"), flush=True)
            buf = buf[off + n:]
            got += 1
            if got >= frames:
                return
        s.settimeout(max(0.05, deadline - time.time()))
        try:
            chunk = s.recv(65536)
        except OSError:
            return
        if not chunk:
            return
        buf += chunk


if __name__ == "__main__":
    main()
