#!/usr/bin/env bash
# Load as production arrives, through GRIPDS gripd processes started as an
# intermediary of one's own (their origin the rig's own, port 8090): STREAMS
# streams held by the rig's engine over CHANNELS channels, paced openings,
# then SECONDS of publishing at RATE events a second to every channel with
# CHURN streams a second closing and opening again; then the same streams as
# long-poll clients. Each run prints the rig's summary: deliveries, latency,
# churn, in flight at a change, between polls, and gripd's CPU per delivery
# and memory per held stream (--intermediary-pids).
#
# One process holds at most the hard open-file limit of streams (20,000 on
# our machines), so STREAMS stays below it; larger counts need agents.
#
# Binds 7300+i, 7390+i, 7310+i and 8090: run it in a network namespace of its
# own, e.g.
#   unshare -n sh -c 'ip link set lo up && bench/load.sh'
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
STREAMS=${STREAMS:-18000}
CHANNELS=${CHANNELS:-1000}
GRIPDS=${GRIPDS:-2}
SECONDS_=${SECONDS_:-60}
RATE=${RATE:-2}
CHURN=${CHURN:-180}
OPEN_RATE=${OPEN_RATE:-6000}

cmake --build "$BUILD" --target gripd rig >/dev/null

work=$(mktemp -d)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

targets=() publish=()
for ((i = 0; i < GRIPDS; i++)); do
  "$BUILD/cmd/gripd/gripd" -port $((7300 + i)) -streamport $((7390 + i)) -publishport $((7310 + i)) \
    -origin http://127.0.0.1:8090 >"$work/gripd-$i.log" 2>&1 &
  pids+=($!)
  targets+=("127.0.0.1:$((7300 + i))")
  publish+=("http://127.0.0.1:$((7310 + i))/publish/")
done
sleep 1
join() { local IFS=,; echo "$*"; }

run() {
  echo "== $1"
  "$BUILD/cmd/rig/rig" --intermediary "$(join "${targets[@]}")" --publish "$(join "${publish[@]}")" \
    --intermediary-pids "$(join "${pids[@]}")" --proxy off --streams "$STREAMS" --channels "$CHANNELS" \
    --open-rate "$OPEN_RATE" --rate "$RATE" --duration "$SECONDS_" --report "$work/$1" "${@:2}" |
    grep -E '^(openings|streams|events|deliveries|via|            [0-9]|latency|stalls|churn|long-poll|intermediary|rig|result) ' || true
}
for transport in ${TRANSPORTS:-stream longpoll}; do
  case $transport in
    stream) run streams-churn --churn "$CHURN" ;;
    longpoll) run long-poll --transport longpoll ;;
  esac
done
