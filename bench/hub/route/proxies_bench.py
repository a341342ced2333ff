#!/usr/bin/env python3
"""GET /proxies of the external controller with 5,000 proxies, under wrk.

Usage: proxies_bench.py CORE_BINARY [PROXIES] [SECONDS]
Plays the UI on the control channel: starts core, loads a profile with the
proxies (one select group over all of them) and the controller on loopback,
then runs wrk against GET /proxies and prints its figures and the body size.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

from ui_channel import Core, core_cpu, free_port


def main():
    core, count, seconds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5000, \
        int(sys.argv[3]) if len(sys.argv) > 3 else 10
    home = tempfile.mkdtemp(prefix="proxies-bench-")
    kernel = Core(core)
    call = kernel.call

    port = free_port()
    names = ["p%d" % i for i in range(count)]
    profile = {"config": {
        "external-controller": "127.0.0.1:%d" % port, "secret": "bench", "log-level": "warning",
        "proxies": [{"name": n, "type": "socks5", "server": "127.0.0.1", "port": 1080 + i % 1000}
                    for i, n in enumerate(names)],
        "proxy-groups": [{"name": "all", "type": "select", "proxies": names}],
        "rules": ["MATCH,DIRECT"]}}
    call("initTollan", json.dumps({"home-dir": home, "version": 1}))
    t = time.time()
    print("setupConfig:", call("setupConfig", json.dumps(profile))["data"] or "ok", "%.1fs" % (time.time() - t))
    url = "http://127.0.0.1:%d/proxies" % port
    req = urllib.request.Request(url, headers={"Authorization": "Bearer bench"})
    for _ in range(100):
        try:
            body = urllib.request.urlopen(req).read()
            break
        except OSError:
            time.sleep(0.1)
    print("body: %d bytes" % len(body))
    cpu0 = os.times()
    out = subprocess.run(["wrk", "-t2", "-c16", "-d%ds" % seconds, "-H", "Authorization: Bearer bench", url],
                         capture_output=True, text=True).stdout
    print(out)
    print("core CPU so far: %.1fs" % core_cpu(kernel.proc.pid))
    kernel.close()


if __name__ == "__main__":
    main()
