#!/usr/bin/env bash
# Fuzzes setStateInformation for a bounded time, starting from the committed seed blobs.
# Any crash, sanitizer report or broken range check fails the run and leaves the input beside the corpus.
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(dirname "$fuzzer")
mkdir -p "$work/corpus" "$work/artifacts"

echo "Fuzzing the state restore for ${seconds} s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/tests/fuzz/corpus" 2>"$work/fuzz.log" \
  || { tail -n 60 "$work/fuzz.log"; echo "The state fuzzer found a failing input in $work/artifacts." >&2; exit 1; }
grep -E '^stat::number_of_executed_units|^Done' "$work/fuzz.log" || true
