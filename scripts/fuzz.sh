#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time, starting from its committed seed files.
# Any crash, sanitizer report or failed check fails the run and leaves the input beside the corpus.
# Arguments: the fuzzer, the seconds to run, the seed folder, and what is fuzzed (for messages).
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
seeds=$3
what=$4
work="$(dirname "$fuzzer")/$(basename "$fuzzer").run"
mkdir -p "$work/corpus" "$work/artifacts"

echo "Fuzzing $what for ${seconds} s"
LSAN_OPTIONS=suppressions="$(cd "$(dirname "$0")/.." && pwd)/tests/sanitizers/lsan.supp" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" 2>"$work/fuzz.log" \
  || { tail -n 60 "$work/fuzz.log"; echo "The fuzzer found a failing input in $work/artifacts." >&2; exit 1; }
grep -E '^stat::(number_of_executed_units|average_exec_per_sec)|^Done' "$work/fuzz.log" || true
