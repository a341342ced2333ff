#!/usr/bin/env bash
# Sets up the machine, builds, and runs a local proxy: the built-in profile
# (mixed HTTP/SOCKS port on 127.0.0.1:7890, everything DIRECT) or the profile
# given as the first argument. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "run.sh: checking the packages the build needs" >&2
bash scripts/setup.sh --build
echo "run.sh: building core and quorvex-cli (a few minutes the first time; later runs only rebuild what changed)" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
bash scripts/build.sh core quorvex-cli 2>&1 | tee "$log" | grep --line-buffered -E '^\[[0-9]+/[0-9]+\]' | cut -c1-100 >&2
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed (the last lines of its output are above)" >&2
  exit 1
fi
build=${BUILD_DIR:-build}
echo "run.sh: starting" >&2
rm -f "$log"
trap - EXIT
exec "$build/cli/quorvex-cli" run "$@"
