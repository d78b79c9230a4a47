#!/usr/bin/env bash
# The rig at scale through the embedded stand-in: 19,000 streams (one client
# and one gripd process) and 100,000 (split over several of each), 10 events
# at 0.5/s; with MILLION=1 also 1,000,000 streams, 10 events at 0.1/s, which
# needs the whole machine (24 GiB of memory, an open-file limit of 20,000):
# run it alone. For each it prints the time to open every stream, delivery
# latency p50/p99/max, peak resident memory per stream of client and gripd,
# the clients' CPU per stream and the rig's own share of all the CPU the run
# used; then the ratio of the last run's figures to the one's before it.
# Then the high-rate run: 5,000 streams, 3,000 events published as fast as
# gripd takes them (some 15 million client lines for the rig to read), with
# the rig's CPU and its share. For every run it prints the figures against
# their targets: every stream opened and every event delivered in order; all
# streams open within 10 s (120 s at 1,000,000); delivery latency p99 at most
# 0.5 s (10 s at 1,000,000); peak resident memory per held stream at most
# 3 KiB in client and in gripd; the rig's own CPU at most 5% of the run's.
# Fails when a delivery is lost.
# Then (as root) the large run again with its streams held by four agents,
# each on a host of its own: a network namespace on a bridge, its steady
# clock offset by a time namespace (-2, 0, +2 and +4 s), against the embedded
# gripd processes on the coordinator's host (a namespace too); for each agent
# it prints the clock offset found, its bound, and whether the true offset
# lies within it. The one-host runs bind the fixed ports:
#   flock /tmp/grip-fixed-ports.lock bench/rig.sh
# Then the stream engine's own targets: a run in native mode (the rig's
# engine holds every stream) at the largest count one process may hold here
# (the open-file limit less 1,000, at most 1,000,000), and bench/engine.sh
# beside one client process; last, the engine's targets against what was
# measured, a PASS or MISS each: every event delivered, every stream open
# within 60 s and delivery latency p99 at most 1 s in the native run; at
# most 1.5 KiB resident per held stream in the engine and at least 3 times
# the client's deliveries per CPU-second; the rig's own CPU at most 5% of
# the run's in the native and the high-rate run.
# STREAMS="19000 100000", MILLION=1, HIGH_RATE=0 (no high-rate run),
# HOST_STREAMS=100000 (0: no run on hosts), NATIVE_STREAMS=N (0: no native
# run), ENGINE=0 (no bench/engine.sh), ENGINE_STREAMS=19000 (its streams)
# and BUILD=build may be changed from the environment.
set -euo pipefail
# The coordinator and its agents sign with one run token, new for each run.
RIG_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
export RIG_TOKEN
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cmake --build "$build" --target rig gripd server client proxy >/dev/null

status=0
reports=()
all_reports=()
# run_rig DIR ARGS...: the rig with /metrics read every second, as a scraper
# would, so that the rig's CPU share includes serving it (and the sampling
# it always does); its summary printed.
run_rig() {
  local dir=$1 rig
  shift
  "$build/cmd/rig/rig" "$@" --metrics 127.0.0.1:9464 --report "$dir" >"$dir/rig.out" 2>&1 &
  rig=$!
  while kill -0 "$rig" 2>/dev/null; do
    curl -s -o /dev/null --max-time 2 http://127.0.0.1:9464/metrics || true
    sleep 1
  done
  wait "$rig" || status=1
  sed -n '/^streams  /,$p' "$dir/rig.out" | sed 's/^/  | /'
  all_reports+=("$dir/report.json")
}

runs=${STREAMS:-19000 100000}
[ "${MILLION:-0}" = 1 ] && runs="$runs 1000000"
for streams in $runs; do
  # gripd writes an event to a million streams in seconds: one every 10 s.
  rate=0.5
  [ "$streams" -ge 1000000 ] && rate=0.1
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-bench-$streams.XXXXXX")
  echo "== $streams streams, 10 events at $rate/s (report in $dir)"
  run_rig "$dir" --streams "$streams" --events 10 --rate "$rate"
  reports+=("$dir/report.json")
done

if [ "${HIGH_RATE:-1}" != 0 ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-bench-rate.XXXXXX")
  echo "== 5000 streams, 3000 events as fast as gripd takes them (report in $dir)"
  run_rig "$dir" --streams 5000 --events 3000 --rate 100000 --proxy off
  rate_report="$dir/report.json"
  python3 - "$dir/report.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
lines = r["streams"]["opened"] + 3 * r["deliveries"]["received"]
print("  the rig: %.2f s CPU, %.1f%% of all the run's, for some %d client lines (events published at %.1f/s)" % (
    r["rig"]["cpu_s"], 100 * r["rig"]["cpu_share"], lines, r["events"]["achieved_rate_per_s"]))
PY
fi

# The engine holding every stream itself, as many as this process may open.
files=$(ulimit -n)
[ "$files" = unlimited ] && files=1001000
native_streams=${NATIVE_STREAMS:-$((files - 1000))}
[ "$native_streams" -gt 1000000 ] && native_streams=1000000
native_report=""
if [ "$native_streams" -gt 0 ]; then
  rate=0.5
  [ "$native_streams" -ge 1000000 ] && rate=0.1
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-bench-native.XXXXXX")
  echo "== $native_streams streams in native mode, 10 events at $rate/s (report in $dir)"
  run_rig "$dir" --load native --streams "$native_streams" --events 10 --rate "$rate"
  native_report="$dir/report.json"
fi
engine_figures=$(mktemp "${TMPDIR:-/tmp}/rig-bench-engine.XXXXXX")
if [ "${ENGINE:-1}" != 0 ]; then
  echo "== bench/engine.sh: the engine beside one client process"
  BUILD="$build" STREAMS="${ENGINE_STREAMS:-19000}" bench/engine.sh | tee "$engine_figures" | grep --line-buffered -v '^figure ' | sed 's/^/  | /' || status=1
fi

# The four hosts: namespaces rigbench-c (the coordinator, 198.18.0.1, on the
# bridge) and rigbench-a0..3 (198.18.0.10..13), removed on every way out.
host_streams=${HOST_STREAMS:-100000}
offsets=(-2 0 2 4)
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
if [ "$host_streams" -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-bench-hosts.XXXXXX")
  echo "== $host_streams streams on ${#offsets[@]} agent hosts, 10 events at 0.5/s (report in $dir)"
  ip netns add rigbench-c && made+=(rigbench-c)
  on rigbench-c ip link set lo up
  on rigbench-c ip link add br0 type bridge
  on rigbench-c ip addr add 198.18.0.1/24 dev br0
  on rigbench-c ip link set br0 up
  for i in "${!offsets[@]}"; do
    ip netns add "rigbench-a$i" && made+=("rigbench-a$i")
    on "rigbench-a$i" ip link set lo up
    ip link add "rbh$i" netns rigbench-c type veth peer name eth0 netns "rigbench-a$i"
    on rigbench-c ip link set "rbh$i" master br0 up
    on "rigbench-a$i" ip addr add "198.18.0.$((10 + i))/24" dev eth0
    on "rigbench-a$i" ip link set eth0 up
  done
  pids=()
  for i in "${!offsets[@]}"; do
    on "rigbench-a$i" unshare --fork --time --monotonic="${offsets[i]}" \
      /usr/bin/time -f "%U %S" -o "$dir/agent$i.cpu" \
      "$build/cmd/rig/rig" agent --coordinator http://198.18.0.1:7200 --name "host$i" >"$dir/agent$i.out" 2>&1 &
    pids+=($!)
  done
  on rigbench-c "$build/cmd/rig/rig" --agents "${#offsets[@]}" --listen 198.18.0.1:7200 --streams "$host_streams" \
    --events 10 --rate 0.5 --report "$dir" >"$dir/rig.out" 2>&1 || status=1
  for i in "${!pids[@]}"; do wait "${pids[i]}" || { echo "  agent host$i ended with status $?"; status=1; }; done
  sed -n '/^streams  /,$p' "$dir/rig.out" | sed 's/^/  | /'
  remove_hosts
  reports+=("$dir/report.json")
  all_reports+=("$dir/report.json")
  python3 - "$dir" "${offsets[@]}" <<'PY' || status=1
import json, sys
dir, offsets = sys.argv[1], [int(o) for o in sys.argv[2:]]
report = json.load(open(dir + "/report.json"))
ok = True
# CPU: the agent's own with its clients'.
print("%-8s%14s%12s%12s%14s%16s" % ("agent", "offset (ms)", "bound (ms)", "true (ms)", "within bound", "CPU (s)"))
for a in report.get("agents", []):
    i = int(a["name"][len("host"):])
    # The coordinator's clock less the agent's: the agent's runs ahead by its offset.
    true = -1000.0 * offsets[i]
    found, bound = a["clock"]["offset_ms"], a["clock"]["error_ms"]
    within = found is not None and abs(found - true) <= bound
    user, system = (float(x) for x in open("%s/agent%d.cpu" % (dir, i)).read().split()[-2:])
    print("%-8s%14.3f%12.3f%12.1f%14s%16.1f" % (a["name"], found or 0, bound or 0, true, "yes" if within else "NO",
                                                user + system))
    ok = ok and within
sys.exit(0 if ok else 1)
PY
fi

python3 - "${reports[@]}" <<'PY'
import json, sys
runs = [json.load(open(path)) for path in sys.argv[1:]]
# The clients' CPU, on hosts too: the agents report their clients'.
def client_cpu(r):
    return sum(p["cpu_s"] for p in r["processes"] if p["role"] == "client")
def figures(r):
    m = r.get("memory", {})
    rig = r["rig"]
    return {
        "open all (s)": r["streams"]["open_ms"]["max"] / 1000,
        "latency p50 (ms)": r["latency_ms"]["p50"],
        "latency p99 (ms)": r["latency_ms"]["p99"],
        "latency max (ms)": r["latency_ms"]["max"],
        "client KiB/stream": m.get("client_kib_per_stream", 0),
        "client CPU us/stream": 1e6 * client_cpu(r) / r["streams"]["requested"],
        "gripd KiB/stream": m.get("gripd_kib_per_stream", 0),
        "rig CPU share (%)": 100 * rig["cpu_share"],
        "lost": r["deliveries"]["lost"],
    }
rows = [figures(r) for r in runs]
def title(r):
    hosts = len(r.get("agents", []))
    return "%d streams" % r["streams"]["requested"] + (", %d hosts" % hosts if hosts else "")
head = "%-22s" % "" + "".join("%25s" % title(r) for r in runs)
if len(runs) >= 2: head += "%10s" % "ratio"
print(head)
for key in rows[0]:
    line = "%-22s" % key + "".join("%25.1f" % row[key] if key != "lost" else "%25d" % row[key] for row in rows)
    if len(rows) >= 2 and key != "lost":
        line += "%10s" % ("%.2f" % (rows[-1][key] / rows[-2][key]) if rows[-2][key] else "-")
    print(line)
for r in runs:
    if r["deliveries"]["lost"] or r["result"] != "ok":
        print("%d streams: %s" % (r["streams"]["requested"], "; ".join(r["reasons"])))
PY

# Every run against the targets.
python3 - "${all_reports[@]}" <<'PY'
import json, sys
print("targets")
for path in sys.argv[1:]:
    r = json.load(open(path))
    s, e, d, m = r["streams"], r["events"], r["deliveries"], r.get("memory", {})
    n = s["requested"]
    big = n >= 1000000
    hosts = len(r.get("agents", []))
    print("  %d streams, %d events at %g/s%s" % (n, e["requested"], e["rate_per_s"],
                                                 ", %d hosts" % hosts if hosts else ""))
    every = n * e["requested"]
    in_order = (s["opened"] == n and e["published"] == e["requested"] and d["received"] == every
                and d["out_of_order"] == 0 and d["duplicated"] == 0 and d["corrupted"] == 0)
    open_s, open_limit = s["open_ms"]["max"] / 1000, 120 if big else 10
    p99_s, p99_limit = r["latency_ms"]["p99"] / 1000, 10 if big else 0.5
    rows = [
        ("every stream opened, every event delivered in order",
         "%d of %d opened, %d of %d delivered, %d out of order" % (s["opened"], n, d["received"], every,
                                                                  d["out_of_order"]), in_order),
        ("all streams open within %d s" % open_limit, "%.1f s" % open_s, open_s <= open_limit),
        ("delivery latency p99 at most %g s" % p99_limit, "%.3f s" % p99_s, p99_s <= p99_limit),
    ]
    for who in ("client", "gripd"):
        kib = m.get(who + "_kib_per_stream")
        if kib is not None:
            rows.append(("%s peak resident at most 3 KiB a stream" % who, "%.1f KiB" % kib, kib <= 3))
    share = 100 * r["rig"]["cpu_share"]
    rows.append(("the rig's CPU at most 5% of the run's", "%.1f%%" % share, share <= 5))
    for what, value, met in rows:
        print("    %-56s %-60s %s" % (what, value, "yes" if met else "NO"))
PY
# The stream engine's targets.
python3 - "$native_report" "$engine_figures" "${rate_report:-}" <<'PY'
import json, sys
native, engine_path, rate = sys.argv[1], sys.argv[2], sys.argv[3]
figures = {}
for line in open(engine_path):
    parts = line.split()
    if len(parts) == 3 and parts[0] == "figure":
        figures[parts[1]] = float(parts[2])
rows = []
def row(what, value, met):
    rows.append((what, value, None if met is None else ("PASS" if met else "MISS")))
if native:
    r = json.load(open(native))
    s, e, d = r["streams"], r["events"], r["deliveries"]
    n = s["requested"]
    every = n * e["requested"]
    row("native, %d streams: every event delivered" % n, "%d of %d" % (d["received"], every),
        s["opened"] == n and d["received"] == every and r["result"] == "ok")
    open_s = s["open_ms"]["max"] / 1000
    row("native: every stream open within 60 s", "%.1f s" % open_s, open_s <= 60)
    p99 = r["latency_ms"]["p99"] / 1000
    row("native: delivery latency p99 at most 1 s", "%.3f s" % p99, p99 <= 1)
    share = 100 * r["rig"]["cpu_share"]
    row("native: the rig's own CPU at most 5% of the run's", "%.1f%%" % share, share <= 5)
else:
    row("native run", "not run (NATIVE_STREAMS=0)", None)
kib = figures.get("engine_kib_per_stream")
row("engine: at most 1.5 KiB resident per held stream", "not run" if kib is None else "%.2f KiB" % kib,
    None if kib is None else kib <= 1.5)
ratio = figures.get("deliveries_per_cpu_ratio")
row("engine: at least 3x the client's deliveries per CPU-second", "not run" if ratio is None else "%.2fx" % ratio,
    None if ratio is None else ratio >= 3)
if rate:
    share = 100 * json.load(open(rate))["rig"]["cpu_share"]
    row("high-rate run: the rig's own CPU at most 5% of the run's", "%.1f%%" % share, share <= 5)
print("the engine's targets")
for what, value, verdict in rows:
    print("    %-60s %-24s %s" % (what, value, verdict or "-"))
PY
rm -f "$engine_figures"
exit $status
