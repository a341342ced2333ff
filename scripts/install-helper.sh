#!/usr/bin/env bash
# Installs the helper service: the group whose members may use it, the
# programs in /usr/lib/quorvex, and the systemd units. Run as root after a
# build; add users with: usermod -aG quorvex USER (they log in again after).
#
#   scripts/install-helper.sh [BUILD_DIR] [--socket-activation]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
activation=false
[ "${2:-}" = "--socket-activation" ] && activation=true
[ "$(id -u)" -eq 0 ] || { echo "install-helper: run as root" >&2; exit 1; }
for f in "$build/helper/helper" "$build/core/core"; do
  [ -x "$f" ] || { echo "install-helper: $f is missing; build helper and core first" >&2; exit 1; }
done

getent group quorvex >/dev/null || groupadd --system quorvex
# The helper trusts the exact core it was built with: copy, never strip.
install -d -m 0755 -o root -g root /usr/lib/quorvex
install -m 0755 -o root -g root "$build/core/core" /usr/lib/quorvex/core
install -m 0755 -o root -g root "$build/helper/helper" /usr/lib/quorvex/helper
rm -f /usr/lib/quorvex/allowed_core.sha256
install -m 0644 helper/systemd/quorvex-helper.service /etc/systemd/system/quorvex-helper.service
if $activation; then
  install -m 0644 helper/systemd/quorvex-helper.socket /etc/systemd/system/quorvex-helper.socket
fi
if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  if $activation; then
    systemctl enable --now quorvex-helper.socket
  else
    systemctl enable --now quorvex-helper.service
  fi
fi
echo "install-helper: installed; add users to the group quorvex to let them start core"
