#!/usr/bin/env bash
# DNS server queries per second with dnsperf: core's DNS server (fake-IP
# answers, and real answers from its cache) beside dnsmasq and unbound
# serving the same names, in one run on this machine.
#
#   bench/dns/server_bench.sh BUILD_DIR [SECONDS]
#
# Runs in a network namespace of its own (unshare -n, as root): nothing
# leaves loopback. Each server gets the same query file of 1,000 names.
# Servers run on CPU 0 and dnsperf on CPU 1, so each server gets one core.
set -euo pipefail
build=${1:?build directory with core and quorvex-cli}
secs=${2:-10}
if [[ -z "${QUORVEX_BENCH_NS:-}" ]]; then
  exec unshare -n env QUORVEX_BENCH_NS=1 "$0" "$@"
fi
ip link set lo up
for p in dnsperf dnsmasq; do command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

names=1000
: >"$work/fake.txt"; : >"$work/real.txt"
for i in $(seq 1 $names); do
  echo "n$i.fake.test A" >>"$work/fake.txt"
  echo "n$i.real.test A" >>"$work/real.txt"
done

# Upstream (and the dnsmasq contender): every real.test name is 127.0.0.1.
taskset -c 0 dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --conf-file=/dev/null --listen-address=127.0.0.1 \
  --bind-interfaces --port=5301 --pid-file= --user=root --cache-size=10000 \
  --local-ttl=3600 --address=/real.test/127.0.0.1 --address=/fake.test/198.18.0.4 &
if command -v unbound >/dev/null; then
  cat >"$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: 5302
  do-daemonize: no
  username: ""
  chroot: ""
  use-syslog: no
  logfile: ""
  pidfile: ""
  directory: "$work"
  num-threads: 1
  access-control: 127.0.0.0/8 allow
  local-zone: "real.test." redirect
  local-data: "real.test. 3600 IN A 127.0.0.1"
  local-zone: "fake.test." redirect
  local-data: "fake.test. 3600 IN A 198.18.0.4"
CONF
  taskset -c 0 unbound -c "$work/unbound.conf" >/dev/null 2>&1 &
fi

cat >"$work/profile.yaml" <<CONF
mixed-port: 0
log-level: warning
profile: {store-fake-ip: false}
dns:
  enable: true
  ipv6: false
  listen: 127.0.0.1:5300
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ["+.real.test"]
  default-nameserver: [127.0.0.1:5301]
  nameserver: [127.0.0.1:5301]
CONF
mkdir -p "$work/home"
taskset -c 0 "$build/cli/quorvex-cli" run "$work/profile.yaml" --home "$work/home" --core "$build/core/core" >"$work/core.log" 2>&1 &
core_pid=$!
for _ in $(seq 1 100); do
  if dnsperf -s 127.0.0.1 -p 5300 -d "$work/real.txt" -n 1 -l 2 >/dev/null 2>&1; then break; fi
  sleep 0.2
done
sleep 1

qps() {  # port file
  taskset -c 1 dnsperf -s 127.0.0.1 -p "$1" -d "$2" -l "$secs" -c 8 -T 1 -q 200 2>&1 |
    awk '/Queries per second/ {q=$4} /Queries lost/ {l=$3} END {printf "%s qps (lost %s)", q, l}'
}
# Warm every cache once.
for port in 5300 5301 5302; do dnsperf -s 127.0.0.1 -p $port -d "$work/real.txt" -n 1 >/dev/null 2>&1 || true; done
core_rss() { awk '/VmRSS/ {print $2 " kB"}' /proc/$(pgrep -P "$core_pid" -x core | head -1)/status; }

echo "core fake-ip answers:   $(qps 5300 "$work/fake.txt")"
echo "core cached answers:    $(qps 5300 "$work/real.txt")"
echo "dnsmasq (same names):   $(qps 5301 "$work/real.txt")"
if command -v unbound >/dev/null; then echo "unbound (same names):   $(qps 5302 "$work/real.txt")"; fi
echo "core RSS after the runs: $(core_rss)"

# A pool with 60,000 live addresses: RSS before and after asking 60,000 new names.
for i in $(seq 1 60000); do echo "m$i.pool.test A"; done >"$work/pool.txt"
before=$(core_rss)
dnsperf -s 127.0.0.1 -p 5300 -d "$work/pool.txt" -n 1 -c 4 -q 100 >/dev/null 2>&1
echo "core RSS with 60,000 live fake addresses: $before -> $(core_rss)"
kill $core_pid
