#!/usr/bin/env bash
# Fan-out benchmark of the stand-in intermediary (gripd) against a production
# pub/sub server, nginx with its nchan module (one worker, subscribers on an
# http-raw-stream location, publishing by POST), in the same run. Through
# each, `client` holds STREAMS streams (18,000 by default; one process may hold
# at most 20,000 open files here), then, from a second after the last stream
# opened, PUBLICATIONS events are published half a second apart. Per side:
#   - publish to last stream: from the publish request until the last stream
#     has logged the event; p50 and max over the publications;
#   - CPU per delivery of the intermediary and of client, from /proc over the
#     whole publishing phase, from that second until the last event reached
#     every stream (CPU time suffers less from a busy machine than latency);
#   - resident memory per held stream: the intermediary's growth over its
#     idle size once every stream is held, and at its peak (the opening
#     burst included); client's whole size.
# and the ratios gripd/nchan. INTERMEDIARY_CPUS, CLIENT_CPUS and DRIVER_CPUS
# (taskset lists, e.g. 4, 5-6 and 7) pin each side; the origin runs with the
# clients. GRIPD runs another gripd binary, such as a baseline's. nginx and nchan are installed from Debian when
# missing and configured in a temporary folder.
#
# Binds the fixed ports 7000, 7100, 7999 and 8080: run it under
#   flock /tmp/grip-fixed-ports.lock bench/fanout.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages nginx libnginx-mod-nchan

BUILD=${BUILD:-build}
STREAMS=${STREAMS:-18000}
PUBLICATIONS=${PUBLICATIONS:-10}
NCHAN_MODULE=${NCHAN_MODULE:-/usr/lib/nginx/modules/ngx_nchan_module.so}
GRIPD=${GRIPD:-$BUILD/cmd/gripd/gripd}
INTERMEDIARY_CPUS=${INTERMEDIARY_CPUS:-}
CLIENT_CPUS=${CLIENT_CPUS:-}
DRIVER_CPUS=${DRIVER_CPUS:-}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target gripd server client >/dev/null
g++ -O2 -std=c++20 bench/fanout_driver.cpp -o "$BUILD/fanout_driver" -lpthread

work=$(mktemp -d)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

# Becomes the command, on the cores listed in $1 or anywhere when it is
# empty: in a subshell of its own (or backgrounded), so that $! is its pid.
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
value() { awk -v key="$1" '$1 == key { print $2 }' "$2"; }
calc() { awk "BEGIN { print $1 }"; }

for port in 7000 7100 7999 8080; do
  if port_open $port; then echo "port $port is in use; run under flock /tmp/grip-fixed-ports.lock" >&2; exit 1; fi
done

# One worker, as many connections as the open-file limit allows, a backlog
# for the connect storm (the kernel caps it at net.core.somaxconn).
nginx_conf() {
  cat <<CONF
load_module $NCHAN_MODULE;
worker_processes 1;
worker_rlimit_nofile $(ulimit -Hn);
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections $(($(ulimit -Hn) - 100)); multi_accept on; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:7000 backlog=65535;
    location = /stream { nchan_subscriber http-raw-stream; nchan_channel_id test; }
  }
  server {
    listen 127.0.0.1:7100;
    location = /publish/ { nchan_publisher; nchan_channel_id test; }
  }
}
CONF
}

# Runs one intermediary with client (and the origin when it needs one); the
# driver's figures land in $work/$name. $1: name, $2: grip or raw (how to
# publish), $3: pid of the process that serves the streams, or "" for the
# one started; then the command line.
measure() {
  local name=$1 mode=$2 find_worker=$3
  shift 3
  pinned "$INTERMEDIARY_CPUS" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local intermediary=$!
  pids+=("$intermediary")
  wait_port 7000
  wait_port 7100
  if [ -n "$find_worker" ]; then
    local deadline=$((SECONDS + 20))
    until intermediary=$(pgrep -P "$intermediary" | head -1) && [ -n "$intermediary" ]; do
      [ $SECONDS -lt $deadline ] || { echo "$name: no worker process" >&2; exit 1; }
      sleep 0.02
    done
  fi
  awk '/^VmRSS:/ { print "rss_idle_kib", $2 }' "/proc/$intermediary/status" >"$work/$name.idle"
  rm -f "$work/log"
  mkfifo "$work/log"
  pinned "$CLIENT_CPUS" "$BUILD/cmd/client/client" -host 127.0.0.1 -clients "$STREAMS" >/dev/null 2>"$work/log" &
  local client=$!
  pids+=("$client")
  (pinned "$DRIVER_CPUS" "$BUILD/fanout_driver" "$mode" 7100 /publish/ "$STREAMS" "$PUBLICATIONS" "$intermediary" \
    "$client") <"$work/log" >"$work/$name"
  cat "$work/$name.idle" >>"$work/$name"
  grep -v '^publication ' "$work/$name" | sed "s/^/  $name: /"
  kill -INT "$client"
  stop_all
}

echo "fan-out: $STREAMS streams held by client, $PUBLICATIONS publications one at a time; $(uptime)"
mkdir -p "$work/nginx"
nginx_conf >"$work/nginx/nginx.conf"
measure nchan raw worker nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -g "daemon off;"
pinned "$CLIENT_CPUS" "$BUILD/cmd/server/server" 2>"$work/server.err" &
pids+=($!)
wait_port 8080
measure gripd grip "" "$GRIPD" -port 7000 -publishport 7100 -streamport 7999
echo "load after: $(uptime)"

echo
# Per stream: the intermediary's growth over its idle size, held and at its
# peak, and the client's whole size (it starts with its streams).
per_stream() { calc "($(value "$2" "$work/$1") - $(value rss_idle_kib "$work/$1")) / $STREAMS"; }
ratio() { calc "$1 / $2"; }
printf "%-8s %8s %8s %16s %11s %11s %17s %11s\n" "" "p50 ms" "max ms" "CPU us/delivery" "KiB/stream" "peak KiB/s" \
  "client us/deliv." "client KiB"
for name in gripd nchan; do
  printf "%-8s %8.1f %8.1f %16.2f %11.2f %11.2f %17.2f %11.2f\n" "$name" "$(value p50_ms "$work/$name")" \
    "$(value max_ms "$work/$name")" "$(value cpu_us_per_delivery_intermediary "$work/$name")" \
    "$(per_stream $name rss_intermediary_kib)" "$(per_stream $name hwm_intermediary_kib)" \
    "$(value cpu_us_per_delivery_client "$work/$name")" "$(calc "$(value rss_client_kib "$work/$name") / $STREAMS")"
done
printf "ratio gripd/nchan: p50 %.2f, max %.2f, CPU per delivery %.2f, KiB per stream %.2f, peak %.2f\n" \
  "$(ratio "$(value p50_ms "$work/gripd")" "$(value p50_ms "$work/nchan")")" \
  "$(ratio "$(value max_ms "$work/gripd")" "$(value max_ms "$work/nchan")")" \
  "$(ratio "$(value cpu_us_per_delivery_intermediary "$work/gripd")" "$(value cpu_us_per_delivery_intermediary "$work/nchan")")" \
  "$(ratio "$(per_stream gripd rss_intermediary_kib)" "$(per_stream nchan rss_intermediary_kib)")" \
  "$(ratio "$(per_stream gripd hwm_intermediary_kib)" "$(per_stream nchan hwm_intermediary_kib)")"
