#!/usr/bin/env bash
# Sets up the machine, builds, and runs a local proxy: the built-in profile
# (mixed HTTP/SOCKS port on 127.0.0.1:7890, everything DIRECT) or the profile
# given as the first argument. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
build=${BUILD_DIR:-build}
exec "$build/cli/quorvex-cli" run "$@"
