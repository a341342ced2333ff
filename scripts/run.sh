#!/usr/bin/env bash
# Sets up the machine, builds, and starts core behind a minimal control
# channel that asks for the kernel's version.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
build=${BUILD_DIR:-build}
exec python3 - "$build/core/core" <<'PY'
import json, socket, subprocess, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
core = subprocess.Popen([sys.argv[1], str(listener.getsockname()[1])])
conn, _ = listener.accept()
stream = conn.makefile("rwb")
stream.write(b'{"id":"1","method":"getCoreVersion"}\n')
stream.flush()
print("core", json.loads(stream.readline())["data"])
conn.close()
sys.exit(core.wait())
PY
