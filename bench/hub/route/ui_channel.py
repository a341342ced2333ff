"""The UI's side of the control channel for the controller benchmarks: starts
core, accepts its connection and answers calls, plus the small helpers the
benchmarks share."""
import json
import os
import socket
import subprocess


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def core_cpu(pid):
    """CPU seconds the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().split(")")[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Core:
    """core started with this program as its UI."""

    def __init__(self, binary):
        ui = socket.socket()
        ui.bind(("127.0.0.1", 0))
        ui.listen(1)
        self.proc = subprocess.Popen([binary, str(ui.getsockname()[1])], stdout=subprocess.DEVNULL)
        self.conn, _ = ui.accept()
        ui.close()
        self.reader = self.conn.makefile("r")

    def call(self, method, data=None):
        self.conn.sendall((json.dumps({"id": method, "method": method, "data": data}) + "\n").encode())
        for line in self.reader:
            msg = json.loads(line)
            if msg.get("id") == method:
                return msg

    def close(self):
        """Closes the channel, as the UI does when it quits, and waits for core."""
        self.reader.close()  # the file object holds the socket open too
        self.conn.close()
        self.proc.wait(timeout=30)
