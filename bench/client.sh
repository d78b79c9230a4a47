#!/usr/bin/env bash
# Load client benchmark, against a local stream source on a port of its own:
#  - streams: for N = 1,000, 5,000 and 19,000 held streams that get an event
#    each second, the client's peak RSS per stream and the time until every
#    stream has logged its first event;
#  - fan-in: 1,000 streams each sent 200 events of 32 bytes back to back, then
#    ended; event lines logged per second, stderr to a file, client on one core.
# Each figure is also measured for a reference client (Python asyncio) in the
# same run, and the ratio is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages python3 util-linux strace

BUILD=${BUILD:-build}
PORT=${PORT:-17100}
COUNTS=${COUNTS:-"1000 5000 19000"}
LIMIT=120  # seconds any one wait may take
# The cores of the stream source and of the fan-in client: a shared machine
# gives each run cores of its own.
SOURCE_CPU=${SOURCE_CPU:-1}
CLIENT_CPU=${CLIENT_CPU:-0}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target client >/dev/null
g++ -O2 -std=c++20 bench/client_source.cpp -o "$BUILD/client_source" -lpthread

CLIENT="$BUILD/cmd/client/client"
REFERENCE="python3 bench/client_reference.py"
work=$(mktemp -d)
source_pid=""
client_pid=""

stop() {
  local pid=$1
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$client_pid"
  stop "$source_pid"
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

start_source() {
  taskset -c "$SOURCE_CPU" "$BUILD/client_source" "$PORT" "$@" >"$work/source.out" &
  source_pid=$!
  for _ in $(seq 1 200); do
    grep -q listening "$work/source.out" 2>/dev/null && return
    sleep 0.05
  done
  echo "stream source did not start" >&2
  exit 1
}

# Streams that have logged an event so far.
streams_with_events() {
  grep -ao 'client [0-9]* got event' "$work/err" | sort -u | wc -l
}

# Sets peak (KiB) and seconds for one client command and N streams.
measure_streams() {
  local n=$1
  shift
  start_source stream
  local started
  started=$(now)
  "$@" -host 127.0.0.1 -port "$PORT" -clients "$n" >"$work/out" 2>"$work/err" &
  client_pid=$!
  local deadline=$(( $(date +%s) + LIMIT ))
  while [ "$(streams_with_events)" -lt "$n" ]; do
    if [ "$(date +%s)" -gt "$deadline" ]; then
      echo "timed out waiting for $n streams" >&2
      exit 1
    fi
    sleep 0.1
  done
  seconds=$(calc "$(now) - $started")
  sleep 2  # a few more rounds of events at full size
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$client_pid/status")
  kill -INT "$client_pid"
  wait "$client_pid" || true
  client_pid=""
  stop "$source_pid"
  source_pid=""
}

# Sets lines and seconds for one client command.
measure_fanin() {
  start_source burst 200
  local started
  started=$(now)
  taskset -c "$CLIENT_CPU" "$@" -host 127.0.0.1 -port "$PORT" -clients 1000 >"$work/out" 2>"$work/err"
  seconds=$(calc "$(now) - $started")
  stop "$source_pid"
  source_pid=""
  lines=$(grep -ac 'got event' "$work/err")
}

# Prints the client's reads and epoll calls per event line: N streams that
# get an event a second, traced for 12 s. A count, so the machine's load
# does not move it.
measure_syscalls() {
  local n=$1
  start_source stream
  strace -f -c -o "$work/strace" -e trace=epoll_ctl,epoll_wait,epoll_pwait,read,recvfrom,recvmsg \
    "$CLIENT" -host 127.0.0.1 -port "$PORT" -clients "$n" >"$work/out" 2>"$work/err" &
  local tracer=$!
  sleep 12
  kill -INT "$(pgrep -P "$tracer")"
  wait "$tracer" || true
  stop "$source_pid"
  source_pid=""
  local events
  events=$(grep -ac 'got event' "$work/err")
  echo "system calls per event: $n streams, $events event lines in 12 s (connection setup included)"
  awk -v events="$events" '$NF ~ /^(epoll|read|recv)/ { printf "  %-11s %8d  %.3f per event\n", $NF, $4, $4 / events }' \
    "$work/strace"
}

echo "streams: peak RSS per stream and time until every stream has its first event"
printf "%7s  %22s  %22s  %s\n" "N" "client KiB/stream, s" "reference KiB/stream, s" "ratio (memory, time)"
declare -A client_peak
for n in $COUNTS; do
  measure_streams "$n" $REFERENCE
  ref_peak=$peak ref_seconds=$seconds
  measure_streams "$n" "$CLIENT"
  client_peak[$n]=$peak
  printf "%7s  %12.2f %8.2f  %12.2f %8.2f    %.2f  %.2f\n" "$n" \
    "$(calc "$peak / $n")" "$seconds" "$(calc "$ref_peak / $n")" "$ref_seconds" \
    "$(calc "$peak / $ref_peak")" "$(calc "$seconds / $ref_seconds")"
done
first=$(echo "$COUNTS" | awk '{print $1}')
last=$(echo "$COUNTS" | awk '{print $NF}')
if [ "$first" != "$last" ]; then
  printf "client: %.2f KiB per added stream between %s and %s streams (peak RSS %s KiB at %s)\n" \
    "$(calc "(${client_peak[$last]} - ${client_peak[$first]}) / ($last - $first)")" "$first" "$last" \
    "${client_peak[$last]}" "$last"
fi

echo
echo "fan-in: 1000 streams x 200 events of 32 bytes, client pinned to core $CLIENT_CPU, stderr to a file"
measure_fanin $REFERENCE
ref_lines=$lines ref_seconds=$seconds
measure_fanin "$CLIENT"
rate=$(calc "$lines / $seconds")
ref_rate=$(calc "$ref_lines / $ref_seconds")
printf "client:    %d event lines in %.2f s = %.0f lines/s\n" "$lines" "$seconds" "$rate"
printf "reference: %d event lines in %.2f s = %.0f lines/s\n" "$ref_lines" "$ref_seconds" "$ref_rate"
printf "ratio: %.2f\n" "$(calc "$rate / $ref_rate")"

echo
measure_syscalls 1000
