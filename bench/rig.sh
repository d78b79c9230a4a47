#!/usr/bin/env bash
# The rig at scale through the embedded stand-in: 19,000 streams (one client
# and one gripd process) and 100,000 (split over several of each), 10 events
# at 0.5/s. For each it prints the time to open every stream, delivery
# latency p50/p99/max, peak resident memory per stream of client and gripd,
# and the rig's own share of all the CPU the run used; then the ratio of the
# large run's figures to the small one's. Fails when a delivery is lost.
# It binds the fixed ports:
#   flock /tmp/grip-fixed-ports.lock bench/rig.sh
# STREAMS="19000 100000" and BUILD=build may be changed from the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cmake --build "$build" --target rig gripd server client proxy >/dev/null

status=0
reports=()
for streams in ${STREAMS:-19000 100000}; do
  dir=$(mktemp -d "${TMPDIR:-/tmp}/rig-bench-$streams.XXXXXX")
  echo "== $streams streams, 10 events at 0.5/s (report in $dir)"
  # With /metrics read every second, as a scraper would, so that the rig's
  # CPU share includes serving it (and the sampling it always does).
  "$build/cmd/rig/rig" --streams "$streams" --events 10 --rate 0.5 --metrics 127.0.0.1:9464 --report "$dir" \
    >"$dir/rig.out" 2>&1 &
  rig=$!
  while kill -0 "$rig" 2>/dev/null; do
    curl -s -o /dev/null --max-time 2 http://127.0.0.1:9464/metrics || true
    sleep 1
  done
  wait "$rig" || status=1
  sed -n '/^streams  /,$p' "$dir/rig.out" | sed 's/^/  | /'
  reports+=("$dir/report.json")
done

python3 - "${reports[@]}" <<'PY'
import json, sys
runs = [json.load(open(path)) for path in sys.argv[1:]]
def figures(r):
    m = r.get("memory", {})
    rig = r["rig"]
    return {
        "open all (s)": r["streams"]["open_ms"]["max"] / 1000,
        "latency p50 (ms)": r["latency_ms"]["p50"],
        "latency p99 (ms)": r["latency_ms"]["p99"],
        "latency max (ms)": r["latency_ms"]["max"],
        "client KiB/stream": m.get("client_kib_per_stream", 0),
        "gripd KiB/stream": m.get("gripd_kib_per_stream", 0),
        "rig CPU share (%)": 100 * rig["cpu_share"],
        "lost": r["deliveries"]["lost"],
    }
rows = [figures(r) for r in runs]
head = "%-20s" % "" + "".join("%16s" % ("%d streams" % r["streams"]["requested"]) for r in runs)
if len(runs) == 2: head += "%10s" % "ratio"
print(head)
for key in rows[0]:
    line = "%-20s" % key + "".join("%16.1f" % row[key] if key != "lost" else "%16d" % row[key] for row in rows)
    if len(rows) == 2 and key != "lost":
        line += "%10s" % ("%.2f" % (rows[1][key] / rows[0][key]) if rows[0][key] else "-")
    print(line)
for r in runs:
    if r["deliveries"]["lost"] or r["result"] != "ok":
        print("%d streams: %s" % (r["streams"]["requested"], "; ".join(r["reasons"])))
PY
exit $status
