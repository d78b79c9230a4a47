#!/usr/bin/env bash
# User-space instructions per request of `server` under callgrind: a figure
# that, unlike requests per second, does not move with the machine's load.
# wrk warms the server up for 2 s, then the counts of a 5 s run are divided by
# the requests it made. With PEER set to another build directory, that build's
# server is measured the same way and the ratio printed. Binds 8080, so run it as
#   flock /tmp/grip-fixed-ports.lock bench/instructions.sh
# Settings: BUILD (build), PEER (a build directory, already built; none), CONNECTIONS (10), CLOSE (0; 1 sends
# "Connection: close", for a new connection per request).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages valgrind wrk

build=${BUILD:-build}
connections=${CONNECTIONS:-10}
wrk_args=(-t1 -c"$connections")
[ "${CLOSE:-0}" = 1 ] && wrk_args+=(-H "Connection: close")

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target server >/dev/null

work=$(mktemp -d)
server_pid=
stop() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; }
trap 'stop; rm -rf "$work"' EXIT

wait_port() { for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 not open" >&2; exit 1; }

# Prints the instructions per request of the server built in $1.
measure() {
  valgrind --tool=callgrind --callgrind-out-file="$work/counts" "$1/cmd/server/server" >/dev/null 2>"$work/valgrind.err" &
  server_pid=$!
  wait_port 8080
  wrk "${wrk_args[@]}" -d2s http://127.0.0.1:8080/stream >/dev/null
  callgrind_control -z "$server_pid" >/dev/null 2>&1
  local out
  out=$(wrk "${wrk_args[@]}" -d5s http://127.0.0.1:8080/stream)
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  stop
  server_pid=
  local requests instructions
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  instructions=$(awk '/^(summary|totals):/ {print $2; exit}' "$work"/counts.*)
  rm -f "$work"/counts*
  awk -v i="$instructions" -v r="$requests" 'BEGIN {printf "%.0f\n", i / r}'
}

own=$(measure "$build")
echo "server ($build): $own instructions per request"
if [ -n "${PEER:-}" ]; then
  peer=$(measure "$PEER")
  echo "server ($PEER): $peer instructions per request"
  echo "ratio: $(awk -v a="$own" -v b="$peer" 'BEGIN {printf "%.3f", a / b}')"
fi
