#!/usr/bin/env bash
# Load shaped as production sends it, on this one machine, as root:
#  steady:   STREAMS streams (100,000) over 1,000 channels, 120 events at 2/s;
#  churn:    the same while 1,000 streams a second close and open again;
#  longpoll: LONGPOLL_STREAMS long-poll clients (40,000: 100,000 ran this
#            machine out of memory, bench/RESULTS.md) over the same channels,
#            5 events at 0.2/s.
# A process here may hold 20,000 open files, so the streams are held by rig
# agents of 12,500 streams each (their engines, native load) against as many
# gripd processes of this build, started here as an intermediary of our own:
# embedded, the rig runs a gripd per channel's share, so 1,000 channels could
# not be embedded. Everything runs in a network namespace made and removed
# here (loopback only), under nice -n 10.
# For each run it prints the streams opened, deliveries received of expected,
# in flight at a change or between polls, latency p50/p99, the time to open
# every stream, and CPU and peak memory per stream of the agents (the rig's
# engines) and of gripd; then churn's figures over steady's. Fails when a
# run fails.
#   STREAMS=25000 LONGPOLL_STREAMS=12500 bench/production.sh     # a smaller one
#   RUNS=longpoll LONGPOLL_STREAMS=60000 bench/production.sh     # one run, another count
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "bench/production.sh needs root: it runs in a network namespace"; exit 1; }
build=${BUILD:-build}
streams=${STREAMS:-100000}
longpoll_streams=${LONGPOLL_STREAMS:-40000}
per_agent=12500
cmake --build "$build" --target rig gripd >/dev/null
RIG_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
export RIG_TOKEN
ns=rigprod-$$
ip netns add "$ns"
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
on() { nsenter --net="/run/netns/$ns" nice -n 10 "$@"; }
on ip link set lo up

status=0
dir=""  # the last run's report folder
# run NAME STREAMS ARGS...: fresh gripds and agents, a pair for each
# 12,500 streams, then the coordinator with ARGS.
run() {
  local name=$1 streams=$2 i pids=() agent_pids=() targets="" urls="" rig_status=0
  local agents=$(((streams + per_agent - 1) / per_agent)) gripds
  gripds=$agents
  shift 2
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-production-$name.XXXXXX")
  echo "== $name: $streams streams on $agents agents and $gripds gripds, $* (report in $dir)"
  for ((i = 0; i < gripds; i++)); do
    # Not through on(), whose subshell $! would name: the rig watches gripd's own pid.
    nsenter --net="/run/netns/$ns" nice -n 10 "$build/cmd/gripd/gripd" -port $((7000 + i)) -streamport $((7900 + i)) -publishport $((7100 + i)) \
      -origin http://127.0.0.1:8090 >"$dir/gripd-$i.out" 2>&1 &
    pids+=($!)
    started+=($!)
    targets+=${targets:+,}127.0.0.1:$((7000 + i))
    urls+=${urls:+,}http://127.0.0.1:$((7100 + i))/publish/
  done
  for ((i = 0; i < agents; i++)); do
    nsenter --net="/run/netns/$ns" nice -n 10 /usr/bin/time -f "%e %U %S %M" -o "$dir/agent$i.cost" \
      "$build/cmd/rig/rig" agent --coordinator http://127.0.0.1:7200 --name "agent$i" --join-wait 60 \
      >"$dir/agent$i.out" 2>&1 &
    agent_pids+=($!)
    started+=($!)
  done
  for ((i = 0; i < gripds; i++)); do
    until on bash -c "exec 3<>/dev/tcp/127.0.0.1/$((7000 + i))" 2>/dev/null; do sleep 0.2; done
  done
  on timeout 600 "$build/cmd/rig/rig" --agents "$agents" --listen 127.0.0.1:7200 --agent-wait 60 --load native \
    --streams "$streams" --channels 1000 --proxy off --intermediary "$targets" --publish "$urls" \
    --intermediary-pids "$(IFS=,; echo "${pids[*]}")" --report "$dir" "$@" >"$dir/rig.out" 2>&1 || rig_status=$?
  for i in "${!agent_pids[@]}"; do wait "${agent_pids[i]}" || echo "  agent$i ended with status $?"; done
  # gripd's CPU over the whole run (clock ticks) and peak resident memory, before it stops.
  for i in "${pids[@]}"; do
    echo "$(awk '{print $14 + $15}' "/proc/$i/stat") $(awk '/^VmHWM:/ {print $2}' "/proc/$i/status")" >>"$dir/gripd.cost" || true
    kill "$i" 2>/dev/null || true
  done
  wait "${pids[@]}" 2>/dev/null || true
  [ "$rig_status" -eq 0 ] || { echo "  the rig ended with status $rig_status"; status=1; }
  sed -n '/^streams  /,$p' "$dir/rig.out" | sed 's/^/  | /'
  python3 - "$dir" "$agents" <<'PY' || status=1
import json, os, sys
dir, agents = sys.argv[1], int(sys.argv[2])
figures = {}
r = json.load(open(dir + "/report.json"))
s, d, lat = r["streams"], r["deliveries"], r["latency_ms"]
n = s["requested"]
print("  streams opened         %d of %d, %d failed, %d ended early" % (s["opened"], n, s["failed"], s["ended_early"]))
print("  time to open           p50 %.1f s, max %.1f s" % (s["open_ms"]["p50"] / 1000, s["open_ms"]["max"] / 1000))
print("  deliveries             %d of %d expected, %d lost, %d skipped, %d not arrived" % (
    d["received"], d["expected"], d["lost"], d.get("skipped", 0), d.get("not_arrived", 0)))
if r.get("churn"):
    c = r["churn"]
    print("  churn                  %d changes at %g/s, %d in flight at a change" % (
        c["changes"], c["per_s"], c["in_flight_at_change"]))
if r.get("between_polls") is not None:
    print("  between polls          %d" % r["between_polls"])
print("  latency                p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (lat["p50"], lat["p99"], lat["max"]))
figures.update({"latency p50 (ms)": lat["p50"], "latency p99 (ms)": lat["p99"],
                "open all (s)": s["open_ms"]["max"] / 1000})
# The agents' CPU and peak resident memory, their engines included (each
# agent's base included too: an agent holds one share of the streams).
cpu = kib = 0.0
for i in range(agents):
    # An agent killed from outside (the OOM killer, or by hand) may leave no figures.
    path = "%s/agent%d.cost" % (dir, i)
    last = open(path).read().split()[-4:] if os.path.exists(path) else []
    if len(last) < 4:
        print("  agent%d                 no CPU or memory figures" % i)
        continue
    wall, user, system, peak = last
    cpu += float(user) + float(system)
    kib += float(peak)
print("  agents (rig engines)   %.1f s CPU, %.0f us a stream; peak resident %.1f KiB a stream (base included)" % (
    cpu, 1e6 * cpu / n, kib / n))
figures.update({"agents KiB/stream": kib / n, "agents CPU us/delivery": 1e6 * cpu / max(d["received"], 1)})
print("  coordinator            %.1f s CPU, %.1f%% of all the run's" % (r["rig"]["cpu_s"], 100 * r["rig"]["cpu_share"]))
g = r.get("intermediary_cost") or {}
ticks = peak = 0.0
for line in open(dir + "/gripd.cost"):
    t, k = line.split()
    ticks, peak = ticks + float(t), peak + float(k)
hz = float(os.sysconf("SC_CLK_TCK"))
print("  gripd                  %.1f s CPU, %.0f us a stream; peak resident %.1f KiB a stream (base included)" % (
    ticks / hz, 1e6 * ticks / hz / n, peak / n))
if g:
    print("  gripd, publishing      %.1f us CPU a delivery, %.1f KiB a held stream (the rig's cost row)" % (
        g["cpu_us_per_delivery"] or 0, g["kib_per_held_stream"] or 0))
    figures.update({"gripd us/delivery": g["cpu_us_per_delivery"] or 0, "gripd KiB/stream": g["kib_per_held_stream"] or 0})
json.dump(figures, open(dir + "/figures.json", "w"))
print("  result                 %s" % r["result"] + ("" if r["result"] == "ok" else ": " + "; ".join(r["reasons"])))
sys.exit(0 if r["result"] == "ok" else 1)
PY
}

runs=" ${RUNS:-steady churn longpoll} "
steady="" churn=""
if [[ $runs == *" steady "* ]]; then
  run steady "$streams" --rate 2 --events 120
  steady=$dir
fi
if [[ $runs == *" churn "* ]]; then
  run churn "$streams" --churn 1000 --rate 2 --events 120
  churn=$dir
fi
[[ $runs == *" longpoll "* ]] && run longpoll "$longpoll_streams" --transport longpoll --rate 0.2 --events 5
[ -n "$steady" ] && [ -n "$churn" ] || exit $status

python3 - "$steady" "$churn" <<'PY' || status=1
import json, sys
steady, churn = (json.load(open(d + "/figures.json")) for d in sys.argv[1:])
print("%-26s%12s%12s%10s" % ("", "steady", "churn", "ratio"))
for key in steady:
    if key in churn:
        ratio = "%.2f" % (churn[key] / steady[key]) if steady[key] else "-"
        print("%-26s%12.1f%12.1f%10s" % (key, steady[key], churn[key], ratio))
PY
exit $status
