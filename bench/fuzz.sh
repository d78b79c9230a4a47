#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a
# bounded time on a copy of its seed corpus (fuzz/corpus/NAME), two at a time.
# Prints the inputs each one ran; a finding fails the script and leaves its
# input and report in the work folder.
#
#   bench/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(event_stream line_reader options router server_request publish)

CXX=clang++ cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target $(printf '%s_fuzz ' "${targets[@]}") >/dev/null

work=${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")}
run_one() {
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/corpus"
  cp -n fuzz/corpus/"$name"/* "$dir/corpus/" 2>/dev/null || true
  if (cd "$dir" && "$OLDPWD/build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=20000 \
      -timeout=30 -print_final_stats=1 corpus >"$dir/log" 2>&1); then
    echo "$name: $(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log") inputs in ${seconds}s, no finding"
  else
    echo "$name: FINDING after $(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log") inputs; see $dir/log"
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
