#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive.
set -euo pipefail

packages=(
  build-essential clang-14 lld-14 cmake ninja-build ccache pkg-config
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libyaml-cpp-dev libyaml-dev libfmt-dev libpcre2-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmaxminddb-dev libarchive-dev
  ca-certificates curl python3 iproute2 openssl chrony microsocks dante-server tinyproxy
  shadowsocks-libev v2ray trojan librust-blake3-dev publicsuffix dnsmasq-base wrk
  libsqlite3-dev knot-dnsutils dnsperf unbound
)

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
