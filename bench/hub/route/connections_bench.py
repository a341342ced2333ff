#!/usr/bin/env python3
"""The controller's /connections stream with many live connections.

Usage: connections_bench.py CORE_BINARY [CONNECTIONS] [SECONDS]
Plays the UI on the control channel: starts core with a mixed port and the
controller on loopback, holds CONNECTIONS tunnels open through the mixed port
(HTTP CONNECT to a local sink that only accepts), then reads the WebSocket
stream /connections (one snapshot a second) for SECONDS and prints the
updates, their size and core's CPU time per second of streaming, beside the
same window with no reader.
"""
import asyncio
import base64
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

from ui_channel import Core, core_cpu, free_port


SINK = """
import asyncio, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
held = []
async def keep(r, w):
    held.append(w)
async def main():
    server = await asyncio.start_server(keep, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await server.serve_forever()
asyncio.run(main())
"""


async def hold(count, mixed, sink):
    async def one():
        r, w = await asyncio.open_connection("127.0.0.1", mixed)
        w.write(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % sink)
        await r.readuntil(b"\r\n\r\n")
        return w
    held = []
    for start in range(0, count, 500):  # in batches: the accept queue is finite
        held += await asyncio.gather(*(one() for _ in range(start, min(count, start + 500))))
    return held


def stream(port, seconds):
    key = base64.b64encode(os.urandom(16)).decode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /connections?interval=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Authorization: Bearer bench\r\n\r\n" % key).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    buf = bytearray(buf.partition(b"\r\n\r\n")[2])
    frames, payload, deadline = 0, 0, time.time() + seconds
    s.settimeout(0.5)
    while time.time() < deadline:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 2:
            n, off = buf[1] & 0x7F, 2
            if n == 126:
                n, off = int.from_bytes(buf[2:4], "big"), 4
            elif n == 127:
                n, off = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) < off + n:
                break
            frames += 1
            payload += n
            del buf[:off + n]
    s.close()
    return frames, payload


def main():
    core = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    home = tempfile.mkdtemp(prefix="connections-bench-")
    kernel = Core(core)
    call = kernel.call
    proc = kernel.proc

    port, mixed = free_port(), free_port()
    profile = {"config": {"mixed-port": mixed, "external-controller": "127.0.0.1:%d" % port, "secret": "bench",
                          "log-level": "warning", "rules": ["MATCH,DIRECT"]}}
    call("initTollan", json.dumps({"home-dir": home, "version": 1}))
    call("setupConfig", json.dumps(profile))
    call("startListener")

    # The far ends live in a process of their own: one process holding both
    # ends of every connection would run out of descriptors.
    sink_port = free_port()
    sink = subprocess.Popen([sys.executable, "-c", SINK, str(sink_port)])
    while socket.socket().connect_ex(("127.0.0.1", sink_port)) != 0:
        time.sleep(0.05)

    async def run():
        t = time.time()
        held = await hold(count, mixed, sink_port)
        print("%d connections open in %.1fs" % (len(held), time.time() - t))
        await asyncio.sleep(2)
        quiet0 = core_cpu(proc.pid)
        await asyncio.sleep(seconds)
        quiet = (core_cpu(proc.pid) - quiet0) / seconds
        busy0 = core_cpu(proc.pid)
        frames, payload = await asyncio.get_running_loop().run_in_executor(None, stream, port, seconds)
        busy = (core_cpu(proc.pid) - busy0) / seconds
        print("no reader: core %.3f CPU-s per second" % quiet)
        print("/connections every second: %d updates, %.0f bytes per update (%.0f per connection), "
              "core %.3f CPU-s per second" % (frames, payload / max(frames, 1), payload / max(frames, 1) / count, busy))
        for w in held:
            w.close()

    asyncio.run(run())
    sink.kill()
    kernel.close()


if __name__ == "__main__":
    main()
