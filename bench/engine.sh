#!/usr/bin/env bash
# The rig's stream engine against `client` processes, in the same run,
# through the same gripd and origin: STREAMS streams (19,000 by default) held
# by one client process, then by the engine (bench/engine_driver.cpp, THREADS
# threads: as many as the client has, one per core it may run on), each
# receiving EVENTS events published PERIOD seconds apart. Per side:
#   - resident memory per held stream: the engine's growth over its size
#     before it started, once every stream is open and after the events
#     (and its peak); the client's whole size, which starts with its streams;
#   - CPU per delivery: every thread's run time (/proc/PID/task/*/schedstat)
#     from just before the first publication until the last delivery came;
#     deliveries per CPU-second, and the engine's ratio to the client's;
#   - for the engine, how many deliveries carried the kernel's receive stamp.
# LOAD_CPUS, GRIPD_CPUS and ORIGIN_CPUS (taskset lists) pin each side.
#
# Binds the fixed ports 7000, 7100, 7999 and 8080: run it in a network
# namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up && bench/engine.sh'
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
STREAMS=${STREAMS:-19000}
EVENTS=${EVENTS:-20}
PERIOD=${PERIOD:-0.5}
SIZE=${SIZE:-100}
LOAD_CPUS=${LOAD_CPUS:-}
GRIPD_CPUS=${GRIPD_CPUS:-}
ORIGIN_CPUS=${ORIGIN_CPUS:-}
LIMIT=180  # seconds any one wait may take

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target gripd server client engine_driver >/dev/null

work=$(mktemp -d)
pids=()
stop_all() {
  local pid
  # TERM: a job a script starts in the background ignores SIGINT, and server
  # and gripd leave that as they found it, so an INT left them running.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

pinned() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  local deadline=$((SECONDS + 20))
  until port_open "$1"; do
    [ $SECONDS -lt $deadline ] || { echo "port $1 never opened" >&2; exit 1; }
    sleep 0.02
  done
}
calc() { awk "BEGIN { print $1 }"; }
value() { awk -v key="$1" '$1 == key { print $2 }' "$2"; }
kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$2/status"; }
# Nanoseconds every thread of $1 has run.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
wait_until() {
  local deadline=$((SECONDS + LIMIT))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || { echo "timed out: $1" >&2; exit 1; }
    sleep 0.1
  done
}

# The events as the rig publishes them: "id: SEQ\ndata: SEQ xxx...", SIZE long.
publish_all() {
  local seq data
  for seq in $(seq 1 "$EVENTS"); do
    data="$seq $(printf 'x%.0s' $(seq 1 $((SIZE - ${#seq} - 1))))"
    curl -s -o /dev/null -X POST http://127.0.0.1:7100/publish/ \
      -d "{\"items\":[{\"channel\":\"test\",\"formats\":{\"http-stream\":{\"content\":\"id: $seq\\ndata: $data\\n\\n\"}}}]}"
    sleep "$PERIOD"
  done
}

# Threads: one per core the load may run on, as the client makes them.
if [ -n "$LOAD_CPUS" ]; then
  THREADS=$(taskset -c "$LOAD_CPUS" nproc)
else
  THREADS=$(nproc)
fi
DELIVERIES=$((STREAMS * EVENTS))

(pinned "$ORIGIN_CPUS" "$BUILD/cmd/server/server") 2>"$work/server.err" &
pids+=($!)
(pinned "$GRIPD_CPUS" "$BUILD/cmd/gripd/gripd" -port 7000 -publishport 7100 -streamport 7999) >"$work/gripd.out" \
  2>"$work/gripd.err" &
pids+=($!)
wait_port 8080
wait_port 7000
wait_port 7100

echo "engine against client: $STREAMS streams, $EVENTS events of $SIZE bytes ${PERIOD}s apart, $THREADS threads; $(uptime)"

# client: every stream logs "waiting for event" once it is open.
(pinned "$LOAD_CPUS" "$BUILD/cmd/client/client" -host 127.0.0.1 -port 7000 -clients "$STREAMS") >/dev/null \
  2>"$work/client.err" &
client=$!
pids+=("$client")
wait_until '[ "$(grep -c "waiting for event" "$work/client.err")" -ge "$STREAMS" ]'
sleep 1
client_rss_open=$(kib VmRSS "$client")
before=$(cpu_ns "$client")
publish_all
wait_until '[ "$(grep -c "got event" "$work/client.err")" -ge "$DELIVERIES" ]'
client_cpu=$(( $(cpu_ns "$client") - before ))
client_rss=$(kib VmRSS "$client")
client_hwm=$(kib VmHWM "$client")
client_got=$(grep -c "got event" "$work/client.err")
kill -INT "$client"
wait "$client" || true
pids=("${pids[@]:0:2}")

# The engine: the driver says when every stream is open and when every delivery came.
(pinned "$LOAD_CPUS" "$BUILD/rig/engine_driver" http://127.0.0.1:7000/stream "$STREAMS" "$THREADS" "$EVENTS" "$SIZE" \
  "$DELIVERIES") >"$work/engine.out" 2>"$work/engine.err" &
engine=$!
pids+=("$engine")
wait_until 'grep -q open_seconds "$work/engine.out"'
sleep 1
before=$(cpu_ns "$engine")
publish_all
wait_until 'grep -q hwm_kib "$work/engine.out"'
engine_cpu=$(( $(cpu_ns "$engine") - before ))
out="$work/engine.out"
base=$(value base_rss_kib "$out")

echo
printf "%-7s %14s %14s %14s %16s %18s\n" "" "KiB/stream open" "KiB/stream end" "peak KiB/stream" "CPU us/delivery" \
  "deliveries/CPU-s"
printf "%-7s %14.2f %14.2f %14.2f %16.2f %18.0f\n" client "$(calc "$client_rss_open / $STREAMS")" \
  "$(calc "$client_rss / $STREAMS")" "$(calc "$client_hwm / $STREAMS")" "$(calc "$client_cpu / 1000 / $client_got")" \
  "$(calc "$client_got / ($client_cpu / 1e9)")"
engine_got=$(value delivered "$out")
printf "%-7s %14.2f %14.2f %14.2f %16.2f %18.0f\n" engine "$(calc "($(value rss_open_kib "$out") - $base) / $STREAMS")" \
  "$(calc "($(value rss_kib "$out") - $base) / $STREAMS")" "$(calc "($(value hwm_kib "$out") - $base) / $STREAMS")" \
  "$(calc "$engine_cpu / 1000 / $engine_got")" "$(calc "$engine_got / ($engine_cpu / 1e9)")"
echo "engine: whole size $(value rss_kib "$out") KiB ($(calc "$(value rss_kib "$out") / $STREAMS") KiB a stream)," \
  "base $base KiB; every stream open after $(value open_seconds "$out") s;" \
  "$(value kernel_stamped "$out") deliveries kernel-stamped, $(value read_timed "$out") read-timed"
printf "ratio engine/client: deliveries per CPU-second %.2f, KiB per held stream %.2f\n" \
  "$(calc "($engine_got / $engine_cpu) / ($client_got / $client_cpu)")" \
  "$(calc "(($(value rss_kib "$out") - $base) / $STREAMS) / ($client_rss / $STREAMS)")"
# For bench/rig.sh's targets: the engine's resident growth per held stream at the end, and the ratio.
printf "figure engine_kib_per_stream %.2f\nfigure deliveries_per_cpu_ratio %.2f\n" \
  "$(calc "($(value rss_kib "$out") - $base) / $STREAMS")" \
  "$(calc "($engine_got / $engine_cpu) / ($client_got / $client_cpu)")"
