#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (CMakePresets.json's `fuzz`) into
# build-fuzz/ and runs each for a bounded time on a copy of its seed corpus
# (fuzz/corpus/NAME), two at a time. Prints the inputs each one ran; a finding
# fails the script and prints the target, the input (its path in the work
# folder, inside the work tree, and its bytes in hex) and the report.
#
#   bench/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(event_stream line_reader options router server_request publish response_decoding grip_fields)

cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target $(printf '%s_fuzz ' "${targets[@]}") >/dev/null

work=${FUZZ_WORK:-build-fuzz/runs/$(date +%Y%m%d-%H%M%S)}
work=$(mkdir -p "$work" && cd "$work" && pwd)

# Prints what libFuzzer left of a finding: each input it saved, in hex, and
# the end of the log, which holds the report.
show_finding() {
  local name=$1 dir=$2 input
  for input in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
    [ -f "$input" ] || continue
    echo "$name: input $input ($(stat -c %s "$input") bytes), hex:"
    od -An -v -tx1 "$input" | tr -d ' \n' | fold -w 128
    echo
  done
  echo "$name: end of $dir/log:"
  tail -n 60 "$dir/log"
}

run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus"
  cp -n fuzz/corpus/"$name"/* "$dir/corpus/" 2>/dev/null || true
  if "build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=20000 -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1; then
    echo "$name: $(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log") inputs in ${seconds}s, no finding"
  else
    echo "$name: FINDING after $(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log") inputs"
    show_finding "$name" "$dir"
    return 1
  fi
}

failed=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" & pids+=($!)
  if [ ${#pids[@]} -ge "$(nproc)" ]; then wait "${pids[0]}" || failed=1; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
echo "work folder: $work"
exit $failed
