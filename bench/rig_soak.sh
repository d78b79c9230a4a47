#!/usr/bin/env bash
# The rig's own memory over a long run: STREAMS streams (100,000), events at
# RATE per second (2) for DURATION seconds (3,600), through the embedded
# stand-in. With AGENTS=N (root) the streams are held by N agents instead,
# each on a host of its own (a network namespace on a bridge), and each
# agent's memory is followed as well. Every 10 s it reads the resident memory
# of the rig (and of each agent) from /proc; at the end it prints each one's
# resident memory once its figures have settled (WARMUP seconds in, 180: an
# event's histogram is kept for its first minute) and at the end, the growth
# between, and the growth per hour against the target of at most 5 MiB an
# hour at 2 events per second, and its memory every 10 minutes. With agents,
# 5 s of every 5 minutes are captured on the coordinator's bridge, and the
# sizes of the agents' reports (and of its replies) printed over the run.
# Fails when a delivery is lost or the run fails. The one-host run binds the
# fixed ports:
#   flock /tmp/grip-fixed-ports.lock bench/rig_soak.sh
# A short run: DURATION=600 STREAMS=10000 bench/rig_soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
streams=${STREAMS:-100000}
rate=${RATE:-2}
duration=${DURATION:-3600}
agents=${AGENTS:-0}
warmup=${WARMUP:-180}
cmake --build "$build" --target rig gripd server client proxy >/dev/null
dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-soak.XXXXXX")
echo "== $streams streams, $rate events/s for $duration s$([ "$agents" -gt 0 ] && echo ", on $agents agents") (report in $dir)"

made=()
remove_hosts() {
  local n
  for n in "${made[@]}"; do ip netns del "$n" 2>/dev/null; done
  made=()
}
trap remove_hosts EXIT
on() {
  local n=$1
  shift
  nsenter --net="/run/netns/$n" "$@"
}

# sample NAME PID...: "seconds name kib" lines in $dir/memory while the first pid runs.
sample() {
  local start=$SECONDS
  while kill -0 "$2" 2>/dev/null; do
    local i=0
    for pid in "${@:2}"; do
      local kib
      kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$kib" ] && echo "$((SECONDS - start)) ${names[i]} $kib" >>"$dir/memory"
      i=$((i + 1))
    done
    sleep 10
  done
}

# report_sizes PID: "seconds report|reply bytes" lines in $dir/reports while pid runs, from 5 s
# of capture on the coordinator's bridge every 300 s (the Content-Length of each POST and answer).
report_sizes() {
  local start=$SECONDS next=0
  while kill -0 "$1" 2>/dev/null; do
    if [ $((SECONDS - start)) -ge "$next" ]; then
      on rigsoak-c timeout 5 tcpdump -l -n -i br0 -A -s 1024 'tcp port 7200' 2>/dev/null |
        awk -v t=$((SECONDS - start)) '/ IP [0-9.]+ > / {kind = ($3 ~ /\.7200$/) ? "reply" : "report"}
          match($0, /Content-Length: [0-9]+/) {print t, kind, substr($0, RSTART + 16, RLENGTH - 16)}' \
        >>"$dir/reports" || true
      next=$((next + 300))
    fi
    sleep 5
  done
}

status=0
names=(rig)
if [ "$agents" -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "AGENTS needs root: the hosts are network namespaces"; exit 1; }
  # The coordinator and its agents sign with one token, theirs from the environment.
  RIG_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  export RIG_TOKEN
  ip netns add rigsoak-c && made+=(rigsoak-c)
  on rigsoak-c ip link set lo up
  on rigsoak-c ip link add br0 type bridge
  on rigsoak-c ip addr add 198.18.0.1/24 dev br0
  on rigsoak-c ip link set br0 up
  agent_pids=()
  for ((i = 0; i < agents; i++)); do
    ip netns add "rigsoak-a$i" && made+=("rigsoak-a$i")
    on "rigsoak-a$i" ip link set lo up
    ip link add "rsh$i" netns rigsoak-c type veth peer name eth0 netns "rigsoak-a$i"
    on rigsoak-c ip link set "rsh$i" master br0 up
    on "rigsoak-a$i" ip addr add "198.18.0.$((10 + i))/24" dev eth0
    on "rigsoak-a$i" ip link set eth0 up
    # nsenter itself, not the function: $! is then the agent (nsenter execs it), not a subshell.
    nsenter --net="/run/netns/rigsoak-a$i" "$build/cmd/rig/rig" agent --coordinator http://198.18.0.1:7200 \
      --name "host$i" --logs "$dir/agent$i" >"$dir/agent$i.out" 2>&1 &
    agent_pids+=($!)
    names+=("agent$i")
  done
  nsenter --net=/run/netns/rigsoak-c "$build/cmd/rig/rig" --agents "$agents" --listen 198.18.0.1:7200 --streams "$streams" \
    --duration "$duration" --rate "$rate" --report "$dir" >"$dir/rig.out" 2>&1 &
  rig=$!
  sample rig "$rig" "${agent_pids[@]}" &
  sampler=$!
  report_sizes "$rig" &
  sizes=$!
  wait "$rig" || status=1
  wait "$sizes" || true
  for pid in "${agent_pids[@]}"; do wait "$pid" || status=1; done
else
  "$build/cmd/rig/rig" --streams "$streams" --duration "$duration" --rate "$rate" --proxy off --report "$dir" \
    >"$dir/rig.out" 2>&1 &
  rig=$!
  sample rig "$rig" &
  sampler=$!
  wait "$rig" || status=1
fi
wait "$sampler" || true
sed -n '/^streams  /,$p' "$dir/rig.out" | sed 's/^/  | /'
python3 - "$dir" "$warmup" "$rate" <<'PY' || status=1
import json, sys
dir, warmup, rate = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
seen = {}
for line in open(dir + "/memory"):
    t, name, kib = line.split()
    seen.setdefault(name, []).append((float(t), int(kib)))
target = 5.0 * rate / 2  # MiB an hour: 5 at 2 events/s, in proportion at other rates
print("%-8s%14s%14s%14s%16s%10s" % ("process", "warm (MiB)", "end (MiB)", "growth (MiB)", "per hour (MiB)", "target"))
worst = 0.0
for name, samples in seen.items():
    marks = [next((k for t, k in samples if t >= m), samples[-1][1]) for m in range(0, int(samples[-1][0]) + 1, 600)]
    print("%-8s MiB every 600 s: %s" % (name, " ".join("%.1f" % (k / 1024) for k in marks)))
for name, samples in seen.items():
    warm = next(((t, k) for t, k in samples if t >= warmup), samples[0])
    end = samples[-1]
    growth = (end[1] - warm[1]) / 1024
    hours = (end[0] - warm[0]) / 3600
    per_hour = growth / hours if hours > 0 else 0
    worst = max(worst, per_hour)
    print("%-8s%14.1f%14.1f%14.1f%16.1f%10s" % (name, warm[1] / 1024, end[1] / 1024, growth, per_hour,
                                              "ok" if per_hour <= target else "ABOVE"))
try:
    sizes = {}
    for line in open(dir + "/reports"):
        t, kind, n = line.split()
        sizes.setdefault(kind, {}).setdefault(int(t), []).append(int(n))
    for kind, at in sorted(sizes.items()):
        print("%s bytes (at s: min/median/max of the 5 s captured):" % kind)
        for t, ns in sorted(at.items()):
            ns.sort()
            print("  %6d: %d/%d/%d (%d)" % (t, ns[0], ns[len(ns) // 2], ns[-1], len(ns)))
except FileNotFoundError:
    pass
r = json.load(open(dir + "/report.json"))
d = r["deliveries"]
print("deliveries %d of %d, %d lost, result %s" % (d["received"], d["expected"], d["lost"], r["result"]))
sys.exit(0 if r["result"] == "ok" and d["lost"] == 0 else 1)
PY
exit $status
