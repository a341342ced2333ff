#!/usr/bin/env python3
"""Writes the dashboard archives the controller tests serve: one good zip with
a single top folder, one tar.gz with a setuid file, a link and a hard link,
and hostile ones (climbing names, absolute names, too many entries, a size
bomb, an HTML page)."""
import io
import sys
import tarfile
import zipfile

out = sys.argv[1]


def tar(name, members):
    with tarfile.open(f"{out}/{name}", "w:gz", compresslevel=1) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)


def file_info(name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    return info, data


with zipfile.ZipFile(f"{out}/good.zip", "w") as z:
    z.writestr("dist/", "")
    z.writestr("dist/index.html", "<html>v2</html>")
    z.writestr("dist/assets/app.js", "console.log(2)")

link = tarfile.TarInfo("passwd")
link.type, link.linkname = tarfile.SYMTYPE, "/etc/passwd"
hard = tarfile.TarInfo("shadow")
hard.type, hard.linkname = tarfile.LNKTYPE, "/etc/shadow"
tar("good.tar.gz", [file_info("index.html", b"<html>tar</html>"), file_info("tool.sh", b"#!/bin/sh\n", 0o4777),
                    (link, None), (hard, None)])

with zipfile.ZipFile(f"{out}/climb.zip", "w") as z:
    z.writestr("index.html", "x")
    z.writestr("../evil.txt", "evil")
tar("absolute.tar.gz", [file_info("/tmp/vornik-absolute-evil.txt", b"evil")])

with zipfile.ZipFile(f"{out}/many.zip", "w") as z:
    for i in range(20001):
        z.writestr(f"f{i}", "")


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n


bomb = tarfile.TarInfo("bomb.bin")
bomb.size = 300 << 20
with tarfile.open(f"{out}/bomb.tar.gz", "w:gz", compresslevel=1) as t:
    t.addfile(bomb, io.BufferedReader(Zeros(bomb.size)))

with open(f"{out}/page.html", "w") as f:
    f.write("<html>error</html>")
