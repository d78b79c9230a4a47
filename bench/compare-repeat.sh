#!/usr/bin/env bash
# rig compare against its own noise. PAIRS (10) pairs of REPEATS (3) runs a
# side, every run of the same settings (STREAMS 1000 streams, EVENTS 20 events
# at RATE 2/s through one gripd, the rig's native load), the two sides' runs
# taken in turn: each pair is `rig compare OLD... -- NEW...`, and at least 9 of
# 10 must pass (exit 0). Then SLOW (3) pairs whose new runs have each publish
# held back DELAY ms (default: the same-settings runs' median latency p50,
# which so doubles) by a forwarder in front of gripd's publish endpoint: each
# must fail (exit 1). Every run publishes through the forwarder, held 0 ms in
# the same-settings runs, so that the delay is all that differs. It binds the
# fixed ports: run it in a network namespace of your own,
#   unshare -n sh -c 'ip link set lo up && bench/compare-repeat.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
pairs=${PAIRS:-10}
repeats=${REPEATS:-3}
slow=${SLOW:-3}
settings=(--streams "${STREAMS:-1000}" --events "${EVENTS:-20}" --rate "${RATE:-2}" --proxy off
  --intermediary localhost:7000 --publish http://localhost:7150/publish/)
cmake --build "$build" --target rig gripd server >/dev/null
dir=$(mktemp -d "${TMPDIR:-/tmp}/compare-repeat.XXXXXX")
echo "== $pairs pairs of $repeats runs a side, then $slow with the publishes held back (runs in $dir)"

"$build/cmd/gripd/gripd" >"$dir/gripd.log" 2>&1 &
gripd=$!
forwarder=
stop() {
  [ -n "$forwarder" ] && kill "$forwarder" 2>/dev/null
  kill "$gripd" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop EXIT

# hold MS: the forwarder on 7150, passing each piece the rig sends to gripd's 7100 MS after it came.
hold() {
  [ -n "$forwarder" ] && { kill "$forwarder"; wait "$forwarder" 2>/dev/null || true; }
  python3 - "$1" >>"$dir/forwarder.log" 2>&1 <<'PY' &
import asyncio, sys
hold = float(sys.argv[1]) / 1000
async def pipe(reader, writer, delay):
    loop, queue = asyncio.get_running_loop(), asyncio.Queue()
    async def send():
        while (piece := await queue.get()) is not None:
            await asyncio.sleep(max(0.0, piece[0] - loop.time()))
            writer.write(piece[1])
            await writer.drain()
        writer.close()
    sender = asyncio.create_task(send())
    while data := await reader.read(65536):
        queue.put_nowait((loop.time() + delay, data))
    queue.put_nowait(None)
    await sender
async def forward(reader, writer):
    upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", 7100)
    await asyncio.gather(pipe(reader, upstream_writer, hold), pipe(upstream_reader, writer, 0.0),
                         return_exceptions=True)
async def main():
    server = await asyncio.start_server(forward, "127.0.0.1", 7150)
    print("holding", hold, flush=True)
    await server.serve_forever()
asyncio.run(main())
PY
  forwarder=$!
  until grep -q "holding $(python3 -c "print($1 / 1000)")" "$dir/forwarder.log" 2>/dev/null; do sleep 0.1; done
}

# run NAME: one run of the settings, its report in $dir/NAME.
run() {
  "$build/cmd/rig/rig" "${settings[@]}" --report "$dir/$1" >"$dir/$1.out" 2>&1 || echo "  run $1 failed (exit $?)"
}

# judge OLD-PREFIX NEW-PREFIX: rig compare's exit status for runs PREFIX1..REPEATS of each.
judge() {
  local old=() new=() i
  for ((i = 1; i <= repeats; i++)); do old+=("$dir/$1$i") new+=("$dir/$2$i"); done
  local status=0
  "$build/cmd/rig/rig" compare "${old[@]}" -- "${new[@]}" >"$dir/compare-$2.txt" 2>&1 || status=$?
  echo "$status"
}

hold 0
passed=0
for ((p = 1; p <= pairs; p++)); do
  for ((i = 1; i <= repeats; i++)); do run "p${p}a$i" && run "p${p}b$i"; done
  status=$(judge "p${p}a" "p${p}b")
  [ "$status" = 0 ] && passed=$((passed + 1))
  echo "  pair $p, same settings: exit $status$([ "$status" = 0 ] || grep -E 'worse|regression' "$dir/compare-p${p}b.txt" | head -3 | sed 's/^/; /' | tr -d '\n')"
done

delay=${DELAY:-$(python3 - "$dir" <<'PY'
import glob, json, statistics, sys
print(round(statistics.median(json.load(open(f))["latency_ms"]["p50"] for f in glob.glob(sys.argv[1] + "/p*a*/report.json")), 1))
PY
)}
hold "$delay"
failed=0
for ((p = 1; p <= slow; p++)); do
  for ((i = 1; i <= repeats; i++)); do run "p${p}s$i"; done
  status=$(judge "p${p}a" "p${p}s")
  [ "$status" = 1 ] && failed=$((failed + 1))
  echo "  pair $p, publishes held $delay ms: exit $status"
done

python3 - "$dir" "$pairs" "$slow" <<'PY'
import glob, json, statistics, sys
dir, pairs, slow = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def figures(pattern):
    runs = [json.load(open(f)) for f in sorted(glob.glob(dir + "/" + pattern + "/report.json"))]
    return [r["latency_ms"]["p50"] for r in runs], [r["latency_ms"]["p99"] for r in runs]
for name, pattern in (("same settings", "p*[ab]*"), ("held back", "p*s*")):
    p50, p99 = figures(pattern)
    if p50:
        print("%-14s %2d runs: latency p50 %.2f ms median (%.2f-%.2f), p99 %.2f ms median (%.2f-%.2f)" % (
            name, len(p50), statistics.median(p50), min(p50), max(p50), statistics.median(p99), min(p99), max(p99)))
PY
echo "same settings passed $passed of $pairs (at least 9 of 10 wanted); held back failed $failed of $slow"
[ $((passed * 10)) -ge $((pairs * 9)) ] && [ "$failed" = "$slow" ]
