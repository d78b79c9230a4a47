#!/usr/bin/env bash
# The figures behind the memory `rig manifest` asks for (docs/cluster-capacity.md):
# what each process of a run holds when it holds nothing (the rig, gripd,
# server, proxy, an idle client), what a held stream adds in client and in
# gripd at their peak, what the kernel holds for each stream's two sockets,
# and what one publication to every stream holds in socket buffers. Then a
# run in the shape of a cluster (a coordinator and AGENTS agents on this
# host) whose memory, measured by memory cgroups, is set against the model.
#
# Each run's processes are in a memory cgroup of their own (cgroup v1 or v2),
# whose peak counts what a pod's limit counts: resident pages, the kernel's
# for sockets, and the page cache of the logs. Needs root; runs in a network
# namespace of its own (the rig binds its fixed ports):
#   bench/cluster-capacity.sh
# SMALL=1000 STREAMS=19000 AGENTS=50 AGENT_STREAMS=50000 BUILD=build may be
# changed from the environment.
set -euo pipefail
# The coordinator and its agents sign with one run token, new for each run.
RIG_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
export RIG_TOKEN
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "cluster-capacity: needs root (memory cgroups)" >&2; exit 1; }
if [ -z "${CAPACITY_IN_NAMESPACE:-}" ]; then
  exec env CAPACITY_IN_NAMESPACE=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build=${BUILD:-build}
rig=$build/cmd/rig/rig
cmake --build "$build" --target rig gripd server client proxy >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/capacity.XXXXXX")

if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroot=/sys/fs/cgroup peak_file=memory.peak kmem_file=""
else
  cgroot=/sys/fs/cgroup/memory peak_file=memory.max_usage_in_bytes kmem_file=memory.kmem.max_usage_in_bytes
fi
groups=()
cleanup() {
  local g
  for g in "${groups[@]}"; do rmdir "$g" 2>/dev/null || true; done
}
trap cleanup EXIT

# in_group NAME CMD...: runs CMD in the new memory cgroup NAME, in the background.
in_group() {
  local g=$cgroot/capacity-$$-$1
  shift
  mkdir "$g"
  groups+=("$g")
  sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$g" "$@" &
}
group_figures() {
  local g=$cgroot/capacity-$$-$1
  echo "peak_bytes $(cat "$g/$peak_file")"
  [ -z "$kmem_file" ] || echo "kmem_peak_bytes $(cat "$g/$kmem_file")"
}

# watch PID FILE: until PID ends, the rig's peak resident (VmHWM) and the
# machine's TCP buffer pages (sockstat), their highest, into FILE.
watch() {
  local pid=$1 file=$2 hwm=0 tcp=0 h t
  local tcp_before
  tcp_before=$(awk '/^TCP:/ {for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1)}' /proc/net/sockstat)
  while kill -0 "$pid" 2>/dev/null; do
    h=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    t=$(awk '/^TCP:/ {for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1)}' /proc/net/sockstat)
    [ "${h:-0}" -le "$hwm" ] || hwm=$h
    [ "$t" -le "$tcp" ] || tcp=$t
    sleep 0.05
  done
  printf 'rig_hwm_kib %s\ntcp_pages_before %s\ntcp_pages_peak %s\n' "$hwm" "$tcp_before" "$tcp" >"$file"
}

# cluster NAME AGENTS STREAMS ARGS...: the coordinator in the group NAME-c,
# AGENTS agents on this host in NAME-a; the groups' figures into NAME/watch.
# Run "many" holds run "one"'s streams in ten processes of each kind.
cluster() {
  local name=$1 agents=$2 streams=$3 dir=$work/$1 coordinator watcher i p
  shift 3
  mkdir -p "$dir"
  echo "== $name: rig --agents $agents --streams $streams $* (report in $dir)"
  in_group "$name-c" "$rig" --agents "$agents" --streams "$streams" --listen 127.0.0.1:7200 --report "$dir" "$@" \
    >"$dir/rig.out" 2>&1
  coordinator=$!
  watch "$coordinator" "$dir/watch" &
  watcher=$!
  mkdir "$cgroot/capacity-$$-$name-a"
  groups+=("$cgroot/capacity-$$-$name-a")
  local agent_pids=()
  for i in $(seq "$agents"); do
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cgroot/capacity-$$-$name-a" \
      "$rig" agent --coordinator http://127.0.0.1:7200 --name "agent$i" --logs "$dir/agent$i" >"$dir/agent$i.out" 2>&1 &
    agent_pids+=($!)
  done
  wait "$coordinator" || { cat "$dir/rig.out"; echo "cluster-capacity: the $name run failed"; exit 1; }
  for p in "${agent_pids[@]}"; do wait "$p" || true; done
  wait "$watcher"
  { group_figures "$name-c"; group_figures "$name-a" | sed 's/^/agents_/'; } >>"$dir/watch"
  du -cb "$dir"/agent*/client-*.log | tail -1 | awk '{print "client_log_bytes", $1}' >>"$dir/watch"
}

small=${SMALL:-1000}
streams=${STREAMS:-19000}
agents=${AGENTS:-50}
agent_streams=${AGENT_STREAMS:-50000}
cluster one 1 "$small" --events 3
cluster many 1 "$small" --events 3 --streams-per-process $((small / 10))
cluster large 1 "$streams" --events 10 --rate 0.5
cluster check "$agents" "$agent_streams" --events 10 --rate 0.5

python3 - "$work" "$small" "$streams" "$agents" "$agent_streams" "${kmem_file:+v1}" <<'PY'
import json, sys
work = sys.argv[1]
small, streams, agents, agent_streams = (int(x) for x in sys.argv[2:6])
v1 = len(sys.argv) > 6 and sys.argv[6] == "v1"

def load(name):
    r = json.load(open(f"{work}/{name}/report.json"))
    w = {k: int(v) for k, v in (line.split() for line in open(f"{work}/{name}/watch"))}
    return r, w

def mib(b):
    return b / 2**20

one, w1 = load("one")
many, wm = load("many")
large, wl = load("large")
check, wc = load("check")
n = streams - small
# The coordinator: the rig, server, proxy and one gripd; each further gripd;
# each held stream. An agent's pod: the agent and one client; each stream.
coordinator_base = w1["peak_bytes"]
# "many" holds the same streams in ten client and ten gripd processes.
gripd_each = (wm["peak_bytes"] - w1["peak_bytes"]) / 9
client_each = (wm["agents_peak_bytes"] - w1["agents_peak_bytes"]) / 9
coordinator_stream = (wl["peak_bytes"] - w1["peak_bytes"]) / n
agent_base = w1["agents_peak_bytes"]
agent_stream = (wl["agents_peak_bytes"] - w1["agents_peak_bytes"]) / n
# Socket buffers of one publication to every stream, both ends, at its peak;
# a memory cgroup v1 does not count them, v2 does (then they are in the above).
publication = (wl["tcp_pages_peak"] - wl["tcp_pages_before"]) * 4096 / streams
log_per_stream_event = wl["client_log_bytes"] / streams / 10

print("\nmemory cgroup peaks (what a pod's limit counts):")
print(f"  coordinator with one gripd, {small} streams: {mib(coordinator_base):.1f} MiB "
      f"(the rig's own resident peak {w1['rig_hwm_kib'] / 1024:.1f} MiB)")
print(f"  each further gripd process: {mib(gripd_each):.2f} MiB")
print(f"  coordinator per held stream: {coordinator_stream / 1024:.2f} KiB")
print(f"  agent with one client, {small} streams: {mib(agent_base):.1f} MiB")
print(f"  each further client process: {mib(client_each):.2f} MiB")
print(f"  agent per held stream: {agent_stream / 1024:.2f} KiB")
if "kmem_peak_bytes" in wl:
    print(f"  of which the kernel's (kmem) per stream, coordinator and agent: "
          f"{(wl['kmem_peak_bytes'] - w1['kmem_peak_bytes']) / n / 1024:.2f}, "
          f"{(wl['agents_kmem_peak_bytes'] - w1['agents_kmem_peak_bytes']) / n / 1024:.2f} KiB")
print(f"socket buffers of one publication per stream, both ends: {publication / 1024:.2f} KiB"
      + (" (not in the peaks above: cgroup v1)" if v1 else " (in the peaks above: cgroup v2)"))
print(f"client log per stream and event: {log_per_stream_event:.0f} bytes")

extra = publication / 2 if v1 else 0
gripds = sum(1 for p in check["processes"] if p["role"] == "gripd")
# As rig/cluster/capacity.cpp reckons: the bases (which held 1,000 streams
# when measured) and every stream on top.
model_c = coordinator_base + (gripds - 1) * gripd_each + agent_streams * (coordinator_stream + extra)
clients = sum(1 for p in check["processes"] if p["role"] == "client")
model_a = agents * agent_base + (clients - agents) * client_each + agent_streams * (agent_stream + extra)
print(f"\nthe model against a run of {agents} agents, {agent_streams} streams, {gripds} gripd processes:")
print(f"  coordinator: measured {mib(wc['peak_bytes']):.1f} MiB, model {mib(model_c):.1f} MiB "
      f"(measured / model {wc['peak_bytes'] / model_c:.2f})")
print(f"  agents, all {agents} in one group: measured {mib(wc['agents_peak_bytes']):.1f} MiB, model {mib(model_a):.1f} "
      f"MiB (measured / model {wc['agents_peak_bytes'] / model_a:.2f}; the group shares its libraries' pages, pods do not)")
PY
