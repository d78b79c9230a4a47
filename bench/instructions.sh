#!/usr/bin/env bash
# User-space instructions per request of `server` or `gripd`, or per relayed
# line of `proxy`, under callgrind: a figure that, unlike requests or lines per
# second, does not move with the machine's load.
#
# server (the default): wrk warms the server up for 2 s, then the counts of a
# 5 s run are divided by the requests it made. Binds 8080.
# gripd (TARGET=gripd): the same for GET /x through gripd, which the origin
# (`server` of the same build, not counted) answers without a hold, so that
# each request is forwarded and its answer relayed. Binds 8080, 7000, 7100 and 7999.
# proxy (TARGET=proxy): the relay is driven by bench/proxy_load.cpp, as
# bench/proxy.sh drives it; after a warm-up of LINES lines the counts of LINES
# lines sent back to back ("throughput") and of PINGS lines sent one at a time
# ("latency") are each divided by their lines. Binds 7999 and 8081. The back to
# back figure is the one to compare builds by: it repeats within a few
# instructions, while the one at a time figure moved by a third between runs
# of one build.
#
# With PEER set to another build directory, that build's program is measured the
# same way and the ratio printed. A build directory made from another checkout
# (an old commit's worktree, say) is built from that checkout's source. Run it as
#   flock /tmp/grip-fixed-ports.lock bench/instructions.sh
# or inside a network namespace of its own:
#   unshare -n bash -c 'ip link set lo up; TARGET=proxy PEER=... bench/instructions.sh'
# Settings: TARGET (server, gripd or proxy; server), BUILD (build), PEER (a build directory, already built; none),
# CONNECTIONS (10), CLOSE (0; 1 sends "Connection: close", for a new connection per request),
# LINES (20000) and PINGS (5000) for the proxy.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${TARGET:-server}
build=${BUILD:-build}
case "$target" in
  server | gripd) scripts/install-packages valgrind wrk ;;
  proxy) scripts/install-packages valgrind ;;
  *) echo "TARGET is server, gripd or proxy, not $target" >&2; exit 2 ;;
esac

# The checkout a build directory was made from (this one for a new directory).
source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null | grep . || echo .; }
cmake -S "$(source_of "$build")" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target "$target" $([ "$target" = gripd ] && echo server) >/dev/null

work=$(mktemp -d)
server_pid=
origin_pid=
stop() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; }
stop_origin() { [ -n "$origin_pid" ] && kill "$origin_pid" 2>/dev/null && wait "$origin_pid" 2>/dev/null || true; }
trap 'stop; stop_origin; rm -rf "$work"' EXIT

wait_port() { for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 not open" >&2; exit 1; }

# Instructions counted since the last zeroing, then zeroed again.
take_counts() {
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  callgrind_control -z "$server_pid" >/dev/null 2>&1
  local total=0 file
  for file in "$work"/counts.*; do
    total=$(awk -v t="$total" '/^(summary|totals):/ {t += $2; exit} END {print t}' "$file")
  done
  rm -f "$work"/counts.*
  echo "$total"
}

# Prints the instructions per request that the program under callgrind
# ($server_pid) spent on 5 s of wrk's requests to URL (wrk's options after
# it), after a 2 s warm-up.
count_per_request() {
  local url=$1
  shift
  wrk "$@" -d2s "$url" >/dev/null
  callgrind_control -z "$server_pid" >/dev/null 2>&1
  local out requests instructions
  out=$(wrk "$@" -d5s "$url")
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  instructions=$(awk '/^(summary|totals):/ {print $2; exit}' "$work"/counts.*)
  rm -f "$work"/counts*
  awk -v i="$instructions" -v r="$requests" 'BEGIN {printf "%.0f\n", i / r}'
}

# Prints the instructions per request of the server built in $1.
measure_server() {
  local connections=${CONNECTIONS:-10}
  local wrk_args=(-t1 -c"$connections")
  [ "${CLOSE:-0}" = 1 ] && wrk_args+=(-H "Connection: close")
  valgrind --tool=callgrind --callgrind-out-file="$work/counts" "$1/cmd/server/server" >/dev/null 2>"$work/valgrind.err" &
  server_pid=$!
  wait_port 8080
  count_per_request http://127.0.0.1:8080/stream "${wrk_args[@]}"
  stop
  server_pid=
}

# Prints the instructions per request of the gripd built in $1, relaying GET /x
# from the origin of the same build.
measure_gripd() {
  "$1/cmd/server/server" >/dev/null 2>&1 &
  origin_pid=$!
  wait_port 8080
  valgrind --tool=callgrind --callgrind-out-file="$work/counts" "$1/cmd/gripd/gripd" -port 7000 -publishport 7100 \
    -streamport 7999 >/dev/null 2>"$work/valgrind.err" &
  server_pid=$!
  wait_port 7000
  count_per_request http://127.0.0.1:7000/x -t1 -c10
  stop
  server_pid=
  stop_origin
  origin_pid=
}

# Prints "THROUGHPUT LATENCY": the instructions per line of the proxy built in
# $1, lines back to back and one at a time.
measure_proxy() {
  local lines=${LINES:-20000} pings=${PINGS:-5000}
  local program=$1/cmd/proxy/proxy
  [ -x "$program" ] || program=$1/proxy/proxy  # the layout before the platform's parts
  [ -x "$work/proxy_load" ] || g++ -O2 -std=c++20 -pthread bench/proxy_load.cpp -o "$work/proxy_load"
  valgrind --tool=callgrind --callgrind-out-file="$work/counts" "$program" >/dev/null 2>"$work/valgrind.err" &
  server_pid=$!
  wait_port 8081
  "$work/proxy_load" throughput "$lines" >/dev/null
  take_counts >/dev/null
  "$work/proxy_load" throughput "$lines" >/dev/null
  local back_to_back
  back_to_back=$(take_counts)
  "$work/proxy_load" latency "$pings" >/dev/null
  local one_at_a_time
  one_at_a_time=$(take_counts)
  stop
  server_pid=
  rm -f "$work"/counts*
  # The latency run relays one line more than it times (the first, with the head).
  awk -v a="$back_to_back" -v n="$lines" -v b="$one_at_a_time" -v m="$((pings + 1))" \
    'BEGIN {printf "%.0f %.0f\n", a / n, b / m}'
}

if [ "$target" = server ] || [ "$target" = gripd ]; then
  own=$("measure_$target" "$build")
  echo "$target ($build): $own instructions per request"
  if [ -n "${PEER:-}" ]; then
    peer=$("measure_$target" "$PEER")
    echo "$target ($PEER): $peer instructions per request"
    echo "ratio: $(awk -v a="$own" -v b="$peer" 'BEGIN {printf "%.3f", a / b}')"
  fi
else
  own=$(measure_proxy "$build")
  read -r own_back own_one <<<"$own"
  echo "proxy ($build): $own_back instructions per line back to back, $own_one one at a time"
  if [ -n "${PEER:-}" ]; then
    peer=$(measure_proxy "$PEER")
    read -r peer_back peer_one <<<"$peer"
    echo "proxy ($PEER): $peer_back instructions per line back to back, $peer_one one at a time"
    echo "ratio: $(awk -v a="$own_back" -v b="$peer_back" -v c="$own_one" -v d="$peer_one" \
      'BEGIN {printf "%.3f back to back, %.3f one at a time", a / b, c / d}')"
  fi
fi
