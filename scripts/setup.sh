#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive.
set -euo pipefail

# What building core and quorvex-cli needs (scripts/run.sh installs only these).
build_packages=(
  build-essential clang-14 lld-14 cmake ninja-build ccache pkg-config
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libyaml-cpp-dev libyaml-dev libfmt-dev libpcre2-dev libre2-dev
  libmaxminddb-dev libarchive-dev zlib1g-dev libzstd-dev libmnl-dev libnghttp2-dev libssh2-1-dev libmimalloc-dev librust-blake3-dev libsqlite3-dev
  ca-certificates curl openssl
  # small, and the build's configure step looks for them
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Everything else: the tests' peers and tools, benchmarks, the desktop runner.
test_packages=(
  python3 iproute2 chrony microsocks dante-server tinyproxy iperf3 iputils-ping
  shadowsocks-libev shadowsocks-v2ray-plugin simple-obfs openssh-server python3-cryptography v2ray trojan publicsuffix dnsmasq-base wrk nginx-light age
  knot-dnsutils dnsperf unbound python3-grpcio
  # the desktop runner (built only where these are present) and its tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev gsettings-desktop-schemas
  xvfb xauth x11-utils dbus-daemon libglib2.0-bin
  # the dashboard's browser tests: Debian's Chromium driven by puppeteer-core
  chromium
)
# A Node.js from elsewhere brings its own npm, which Debian's npm conflicts with.
command -v npm > /dev/null || test_packages+=(nodejs npm)
packages=("${build_packages[@]}")
[ "${1:-}" = "--build" ] || packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# libboost-dev (1.74) conflicts with 1.81 headers; nothing above may pull it in.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "setup: libboost-dev (1.74) is installed and conflicts with Boost 1.81; remove it" >&2
  exit 1
fi
# puppeteer-core for the dashboard tests, into the tests' own node_modules.
dashboard_tests="$(dirname "$0")/../tests/dashboard"
if [ "${1:-}" != "--build" ] && [ ! -d "$dashboard_tests/node_modules/puppeteer-core" ]; then
  (cd "$dashboard_tests" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "setup: puppeteer-core did not install; the dashboard tests will skip" >&2
fi
