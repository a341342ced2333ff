#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${BUILD_DIR:-build}
cd "$build"
# One program at a time: several end-to-end programs time out-of-descriptor
# and retry windows that a machine busy with the others stretches.
ctest --output-on-failure -j1 --timeout 600
