#!/usr/bin/env bash
# Fan-out benchmark of the stand-in intermediary (gripd): `client` holds
# STREAMS streams through it (19,000 by default; one process may hold at most
# 20,000 open files here), then PUBLICATIONS events are published one at a
# time. For each, the time from the publish request until the last stream has
# logged it; p50 and max over all. Also the RSS per held stream of the
# intermediary (growth over its idle size) and of client (its whole size). A reference intermediary on another runtime
# (Python asyncio, bench/fanout_reference.py) is measured the same way in the
# same run, and the ratios are printed.
#
# Binds the fixed ports 7000, 7100 and 8080: run it under
#   flock /tmp/fixed-ports.lock bench/fanout.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages python3

BUILD=${BUILD:-build}
STREAMS=${STREAMS:-19000}
PUBLICATIONS=${PUBLICATIONS:-10}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target gripd server client >/dev/null
g++ -O2 -std=c++20 bench/fanout_driver.cpp -o "$BUILD/fanout_driver" -lpthread

work=$(mktemp -d)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  local deadline=$((SECONDS + 20))
  until port_open "$1"; do
    [ $SECONDS -lt $deadline ] || { echo "port $1 never opened" >&2; exit 1; }
    sleep 0.02
  done
}
value() { awk -v key="$1" '$1 == key { print $2 }' "$2"; }
calc() { awk "BEGIN { print $1 }"; }

for port in 7000 7100 8080; do
  if port_open $port; then echo "port $port is in use; run under flock /tmp/fixed-ports.lock" >&2; exit 1; fi
done

# Runs one intermediary (its command line follows) with server and client;
# the driver's figures land in $work/$name.
measure() {
  local name=$1
  shift
  "$BUILD/cmd/server/server" 2>"$work/server.err" &
  pids+=($!)
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local intermediary=$!
  pids+=("$intermediary")
  wait_port 8080
  wait_port 7000
  wait_port 7100
  awk '/^VmRSS:/ { print "rss_idle_kib", $2 }' "/proc/$intermediary/status" >"$work/$name.idle"
  rm -f "$work/log"
  mkfifo "$work/log"
  "$BUILD/cmd/client/client" -host 127.0.0.1 -clients "$STREAMS" >/dev/null 2>"$work/log" &
  local client=$!
  pids+=("$client")
  "$BUILD/fanout_driver" 7100 "$STREAMS" "$PUBLICATIONS" "$intermediary" "$client" <"$work/log" >"$work/$name"
  cat "$work/$name.idle" >>"$work/$name"
  sed "s/^/  $name: /" "$work/$name"
  kill -INT "$client"
  stop_all
}

echo "fan-out: $STREAMS streams held by client, $PUBLICATIONS publications one at a time (machine shared)"
measure reference python3 bench/fanout_reference.py 7000 7100
measure gripd "$BUILD/testbed/gripd" -port 7000 -publishport 7100 -streamport 7999

echo
# Per stream: the intermediary's growth over its idle size, and the client's
# whole size (it starts with its streams).
per_stream() { calc "($(value rss_intermediary_kib "$work/$1") - $(value rss_idle_kib "$work/$1")) / $STREAMS"; }
printf "%-10s %8s %8s %26s %16s\n" "" "p50 ms" "max ms" "intermediary KiB/stream" "client KiB/stream"
for name in gripd reference; do
  printf "%-10s %8.1f %8.1f %26.2f %16.2f\n" "$name" "$(value p50_ms "$work/$name")" "$(value max_ms "$work/$name")" \
    "$(per_stream $name)" "$(calc "$(value rss_client_kib "$work/$name") / $STREAMS")"
done
printf "ratio gripd/reference: p50 %.2f, max %.2f, intermediary KiB/stream %.2f\n" \
  "$(calc "$(value p50_ms "$work/gripd") / $(value p50_ms "$work/reference")")" \
  "$(calc "$(value max_ms "$work/gripd") / $(value max_ms "$work/reference")")" \
  "$(calc "$(per_stream gripd) / $(per_stream reference)")"
