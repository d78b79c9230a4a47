#!/usr/bin/env bash
# The stream engine's delivery stamps checked against the wire: the rig
# (embedded gripd) at 19,000 and then 100,000 streams, 10 events at 0.5/s,
# while tcpdump captures on lo every packet gripd sends with data. The engine
# holds every stream (`--load native`) where the open-file limit allows it,
# else `client` processes hold them and the engine its probes beside them
# (`--load client --probes 100`); LOAD=native|client chooses. The engine
# traces its first TRACE streams
# (RIG_TRACE_STREAMS, rig/engine/detail/trace.hpp): each delivery's stream,
# event, connection and the kernel's receive stamp (realtime). For each traced
# delivery the packet on that connection that carried the block's last byte is
# found in the capture, and the difference capture - rig stamp is printed:
# p50, p99 and max of it (and of its size), with how many were matched;
# target: p99 of the size at most 1 ms. tcpdump's stamps are the kernel's,
# taken as the packet passes lo; the engine's is the socket's receive stamp,
# taken as the same packet enters the stack, so the figure is the stack's
# own work between the two plus any fault in the engine's bookkeeping (a
# stamp of the wrong read, of the wrong stream, of bytes left over).
#
# Not for CI: needs root (a network namespace of its own, `unshare -n`, so
# the fixed ports are its alone) and tcpdump (installed if missing).
#   bench/wire-check.sh
# STREAMS="19000 100000", LOAD, TRACE=32, EVENTS=10, RATE=0.5, SIZE=100 and
# BUILD=build may be changed from the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${WIRE_CHECK_INSIDE:-}" ]; then
  command -v tcpdump >/dev/null || scripts/install-packages tcpdump
  build=${BUILD:-build}
  cmake --build "$build" --target rig gripd server client proxy >/dev/null
  exec unshare -n env WIRE_CHECK_INSIDE=1 "$0" "$@"
fi

build=${BUILD:-build}
trace=${TRACE:-32}
events=${EVENTS:-10}
rate=${RATE:-0.5}
size=${SIZE:-100}
ip link set lo up
# 100,000 streams are as many sockets in the rig, and as many in gripd.
ulimit -n "$(cat /proc/sys/fs/nr_open)" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

status=0
capture=
stop_capture() {
  [ -n "$capture" ] || return 0
  kill -INT "$capture" 2>/dev/null || true
  wait "$capture" 2>/dev/null || true
  capture=
}
trap stop_capture EXIT

for streams in ${STREAMS:-19000 100000}; do
  dir=$(mktemp -d "${TMPDIR:-/tmp}/wire-check-$streams.XXXXXX")
  load=${LOAD:-}
  if [ -z "$load" ]; then
    load=client
    [ "$(ulimit -n)" -ge $((streams + 1000)) ] && load=native
  fi
  echo "== $streams streams (--load $load), $events events of $size bytes at $rate/s," \
    "the engine's first $trace streams traced (report in $dir)"
  # gripd's ports are 7000-7999 (rig/settings/plan.cpp), the streams' ephemeral:
  # its packets with data are the ones sent from that range with PSH set.
  tcpdump -i lo -n -s 512 -B 262144 --time-stamp-precision nano -w "$dir/capture.pcap" \
    'tcp src portrange 7000-7999 and tcp[tcpflags] & tcp-push != 0' 2>"$dir/tcpdump.err" &
  capture=$!
  deadline=$((SECONDS + 20))
  until grep -q "listening on" "$dir/tcpdump.err"; do
    [ $SECONDS -lt $deadline ] || { echo "tcpdump never started:" >&2; cat "$dir/tcpdump.err" >&2; exit 1; }
    sleep 0.05
  done
  RIG_TRACE_STREAMS=$trace RIG_TRACE_FILE="$dir/trace.txt" "$build/cmd/rig/rig" --load "$load" --probes 100 --proxy off \
    --streams "$streams" --events "$events" --rate "$rate" --size "$size" --report "$dir" >"$dir/rig.out" 2>&1 ||
    { echo "  the rig failed:"; tail -5 "$dir/rig.out" | sed 's/^/  | /'; status=1; }
  # tcpdump takes what the kernel holds for it in blocks, a block once full or
  # a second old; stopped at once it would lose the last event's packets.
  # The capture is done once it has not grown for 2 s (30 s at most).
  last=-1 still=0 deadline=$((SECONDS + 30))
  while [ "$still" -lt 2 ] && [ $SECONDS -lt $deadline ]; do
    sleep 1
    now=$(stat -c %s "$dir/capture.pcap")
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    last=$now
  done
  stop_capture
  grep -E "captured|received by filter|dropped by kernel" "$dir/tcpdump.err" | sed 's/^/  tcpdump: /'
  sed -n '/^streams  /,/^latency/p; /probe/p' "$dir/rig.out" | sed 's/^/  | /'
  python3 - "$dir/capture.pcap" "$dir/trace.txt" <<'PY' || status=1
import socket, struct, sys
pcap, trace = sys.argv[1], sys.argv[2]

# The capture: every data packet on each connection (as the receiver names it:
# its address and port, then the sender's), in order, with its stamp (ns).
on_connection = {}
with open(pcap, "rb") as f:
    magic, _, _, _, _, _, link = struct.unpack("<IHHiIII", f.read(24))
    scale = {0xA1B23C4D: 1, 0xA1B2C3D4: 1000}[magic]
    while True:
        head = f.read(16)
        if len(head) < 16:
            break
        sec, frac, caplen, _ = struct.unpack("<IIII", head)
        frame = f.read(caplen)
        ip = frame[14:] if link == 1 else frame[4:]  # Ethernet on lo; else a BSD loopback header
        if not ip or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        tcp = ip[(ip[0] & 15) * 4:]
        sport, dport = struct.unpack(">HH", tcp[0:4])
        payload = tcp[(tcp[12] >> 4) * 4:]
        if payload:
            key = "%s:%d %s:%d" % (socket.inet_ntoa(ip[16:20]), dport, socket.inet_ntoa(ip[12:16]), sport)
            on_connection.setdefault(key, []).append((sec * 1_000_000_000 + frac * scale, payload))

# Each traced delivery's packet: the first on its connection that holds the event's
# "id: SEQ" line, or, where the block goes on past it, the first after it that
# holds the block's end.
diffs, unstamped, unmatched, lines = [], 0, 0, 0
for line in open(trace):
    stream, seq, local, peer, stamp = line.split()
    seq, stamp = int(seq), int(stamp)
    lines += 1
    if stamp == 0:
        unstamped += 1
        continue
    packets = on_connection.get(local + " " + peer, [])
    start = b"id: %d\n" % seq
    found = None
    for i, (ts, payload) in enumerate(packets):
        at = payload.find(start)
        if at < 0:
            continue
        for ts2, payload2 in packets[i:]:
            if payload2.find(b"\n\n", at) >= 0:
                found = ts2
                break
            at = 0
        break
    if found is None:
        unmatched += 1
    else:
        diffs.append(found - stamp)

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]

print("  traced deliveries %d: %d matched, %d without a kernel stamp, %d not found in the capture" % (
    lines, len(diffs), unstamped, unmatched))
if not diffs:
    print("  nothing to compare")
    sys.exit(1)
us = lambda ns: ns / 1000
sizes = [abs(d) for d in diffs]
print("  capture - rig stamp (us): p50 %.1f, p99 %.1f, max %.1f, min %.1f" % (
    us(pct(diffs, 50)), us(pct(diffs, 99)), us(max(diffs)), us(min(diffs))))
p99 = us(pct(sizes, 99))
print("  |capture - rig stamp| (us): p50 %.1f, p99 %.1f, max %.1f" % (us(pct(sizes, 50)), p99, us(max(sizes))))
met = p99 <= 1000 and unmatched == 0
print("  target: p99 of |capture - rig stamp| at most 1 ms, every traced delivery found: %.1f us, %d not found: %s" % (
    p99, unmatched, "yes" if met else "NO"))
sys.exit(0 if met else 1)
PY
done
exit $status
