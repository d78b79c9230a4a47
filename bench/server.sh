#!/usr/bin/env bash
# Requests per second and per CPU-second of `server` against nginx giving the
# same answer with one worker; each server pinned to core 0, wrk on core 1,
# alternated ROUNDS times. Then the RSS of `server` holding 10,000 idle
# keep-alive connections.
set -euo pipefail
cd "$(dirname "$0")/.."
# The peer, the load tool, and taskset and pgrep.
scripts/install-packages nginx-light wrk util-linux procps
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNECTIONS=${CONNECTIONS:-50}
IDLE=${IDLE:-10000}
NGINX_PORT=8090
SERVER=build/cmd/server/server
[ -x "$SERVER" ] || scripts/setup
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 not open" >&2; exit 1; }
cpu_ticks() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 3600;
  server {
    listen $NGINX_PORT;
    location = /stream {
      default_type text/event-stream;
      add_header Grip-Hold stream;
      add_header Grip-Channel test;
      return 200 "";
    }
  }
}
CONF

# Runs wrk against port $1 while the processes $2... are measured.
measure() {
  local port=$1; shift
  local before after out rps
  before=$(cpu_ticks "$@")
  out=$(taskset -c 1 wrk -t1 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$port/stream")
  after=$(cpu_ticks "$@")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local requests cpu
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v a="$after" -v b="$before" -v hz="$(getconf CLK_TCK)" 'BEGIN {print (a - b) / hz}')
  awk -v r="$requests" -v c="$cpu" -v rps="$rps" 'BEGIN {printf "%.0f %.0f\n", rps, (c > 0 ? r / c : 0)}'
}

taskset -c 0 "$SERVER" 2>/dev/null & pids+=($!); server_pid=$!
taskset -c 0 nginx -c "$work/nginx.conf" & pids+=($!); nginx_pid=$!
wait_port 8080; wait_port "$NGINX_PORT"
nginx_procs=("$nginx_pid" $(pgrep -P "$nginx_pid"))

server_rps=(); server_cpu=(); nginx_rps=(); nginx_cpu=()
for round in $(seq "$ROUNDS"); do
  read -r r c < <(measure 8080 "$server_pid"); server_rps+=("$r"); server_cpu+=("$c")
  read -r r c < <(measure "$NGINX_PORT" "${nginx_procs[@]}"); nginx_rps+=("$r"); nginx_cpu+=("$c")
  echo "round $round: server ${server_rps[-1]} req/s (${server_cpu[-1]} per CPU-s), nginx ${nginx_rps[-1]} req/s (${nginx_cpu[-1]} per CPU-s)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }
s_rps=$(median "${server_rps[@]}"); n_rps=$(median "${nginx_rps[@]}")
s_cpu=$(median "${server_cpu[@]}"); n_cpu=$(median "${nginx_cpu[@]}")
echo "median requests/s:          server $s_rps, nginx $n_rps, ratio $(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')x"
echo "median requests/CPU-second: server $s_cpu, nginx $n_cpu, ratio $(awk -v a="$s_cpu" -v b="$n_cpu" 'BEGIN {printf "%.2f", a / b}')x (target >= 1.0x)"

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
"$SERVER" 2>/dev/null & pids+=($!); server_pid=$!
wait_port 8080
base=$(rss_kib "$server_pid")
mkfifo "$work/hold"
python3 bench/idle_connections.py 8080 "$IDLE" /stream <"$work/hold" >"$work/idle.out" & pids+=($!); holder=$!
exec 4>"$work/hold"
for _ in $(seq 600); do grep -q holding "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
held=$(rss_kib "$server_pid")
exec 4>&-
wait "$holder" 2>/dev/null || true
echo "RSS with $IDLE idle keep-alive connections: $held KiB (at start $base KiB), $(awk -v h="$held" -v b="$base" -v n="$IDLE" 'BEGIN {printf "%.2f", (h - b) / n}') KiB per connection (target <= 4)"
