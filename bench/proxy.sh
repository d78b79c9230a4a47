#!/usr/bin/env bash
# Lines per second through one relay and the latency it adds per line, for
# the proxy and, in the same run, for a minimal reference relay on another
# runtime (bench/proxy_reference.py). Each relay is pinned to core RELAY_CORE
# (0) with its standard output on /dev/null; the load tool (upstream and caller)
# runs on core LOAD_CORE (1). Besides lines per second, the CPU time each relay spends per line
# is printed: on a shared machine it varies less than the wall-clock rate. Binds 7999 and 8081, so run it as
#   flock /tmp/fixed-ports.lock bench/proxy.sh
# or inside a network namespace of its own, on cores of its own:
#   unshare -n bash -c 'ip link set lo up; RELAY_CORE=2 LOAD_CORE=3 bench/proxy.sh'
# A build directory made from another checkout (an old commit's worktree, say)
# is built from that checkout's source, so that two builds can be compared.
# Settings: BUILD (build), LINES (200000), PINGS (20000), RUNS (3), RELAY_CORE (0), LOAD_CORE (1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages python3 util-linux

build=${BUILD:-build}
lines=${LINES:-200000}
pings=${PINGS:-20000}
runs=${RUNS:-3}
relay_core=${RELAY_CORE:-0}
load_core=${LOAD_CORE:-1}

work=$(mktemp -d)
relay_pid=
stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
  fi
}
trap 'stop_relay; rm -rf "$work"' EXIT

# The checkout a build directory was made from (this one for a new directory).
source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null | grep . || echo .; }
cmake -S "$(source_of "$build")" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target proxy >/dev/null
proxy=$build/cmd/proxy/proxy
[ -x "$proxy" ] || proxy=$build/proxy/proxy  # the layout before the platform's parts
g++ -O2 -std=c++20 -pthread bench/proxy_load.cpp -o "$work/proxy_load"
load() { taskset -c "$load_core" "$work/proxy_load" "$@"; }

wait_for_relay() {
  for _ in $(seq 1000); do
    if (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null; then return 0; fi
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "the relay did not start listening on 8081" >&2
  exit 1
}

# CPU seconds (user + system) the process has used so far.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }

# measure NAME COMMAND...: sets rate_NAME, cpu_NAME (CPU microseconds per
# line over all throughput runs), p50_NAME, p99_NAME.
measure() {
  local name=$1
  shift
  taskset -c "$relay_core" "$@" >/dev/null 2>"$work/$name.err" &
  relay_pid=$!
  wait_for_relay
  local rates=()
  local cpu_before
  cpu_before=$(cpu_seconds "$relay_pid")
  for _ in $(seq "$runs"); do
    local out
    out=$(load throughput "$lines")
    echo "  $name throughput: $out"
    rates+=("$(echo "$out" | field lines/s)")
  done
  printf -v "cpu_$name" '%s' "$(awk -v a="$cpu_before" -v b="$(cpu_seconds "$relay_pid")" -v n="$((lines * runs))" \
    'BEGIN { print (b - a) * 1e6 / n }')"
  local out
  out=$(load latency "$pings")
  echo "  $name latency:    $out"
  stop_relay
  printf -v "rate_$name" '%s' "$(printf '%s\n' "${rates[@]}" | median)"
  printf -v "p50_$name" '%s' "$(echo "$out" | field p50)"
  printf -v "p99_$name" '%s' "$(echo "$out" | field p99)"
}

echo "proxy bench: $lines lines of 40 bytes per throughput run ($runs runs, median), $pings lines one at a time"
measure proxy "$proxy"
measure reference python3 bench/proxy_reference.py
direct=$(load direct "$pings")
echo "  bare loopback hop:  $direct"
p50_direct=$(echo "$direct" | field p50)
p99_direct=$(echo "$direct" | field p99)

awk -v rp="$rate_proxy" -v rr="$rate_reference" -v cp="$cpu_proxy" -v cr="$cpu_reference" \
    -v pp50="$p50_proxy" -v pp99="$p99_proxy" -v rp50="$p50_reference" -v rp99="$p99_reference" \
    -v d50="$p50_direct" -v d99="$p99_direct" 'BEGIN {
  printf "throughput  proxy %d lines/s  reference %d lines/s  ratio %.2f  (target 150000)\n", rp, rr, rp / rr
  printf "cpu/line    proxy %.2f us  reference %.2f us  ratio %.2f  (lines per CPU second: %d and %d)\n", cp, cr, cp / cr, 1e6 / cp, 1e6 / cr
  printf "added p50   proxy %.1f us  reference %.1f us  ratio %.2f\n", pp50 - d50, rp50 - d50, (pp50 - d50) / (rp50 - d50)
  printf "added p99   proxy %.1f us  reference %.1f us  ratio %.2f\n", pp99 - d99, rp99 - d99, (pp99 - d99) / (rp99 - d99)
}'
