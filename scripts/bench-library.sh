#!/usr/bin/env bash
# A library's night, side by side in one run, on two cores (taskset): 1,000 ten-second files of
# 48 kHz 16-bit stereo, nine in ten at podcast's rule already, one in ten too loud.
#   1. --check of the library with -j 2, against ffmpeg's ebur128=peak=true run on each file in turn
#      (on a part of the library, FILES_FOR_FFMPEG of them, which gives its rate per file);
#   2. the delivery of the library with --only-failing (a check first; the tenth that fails rendered,
#      the rest copied bit for bit, each output synced) and a report, against the check alone, each
#      round into a folder of its own.
# Wall seconds and files a second; the least of the rounds for ours.
# BEFORE_RENDER, a corvane-render from before, is measured the same way first, on the same library.
# Usage: bash scripts/bench-library.sh build/release/render/corvane-render [ROUNDS] [FILES]
set -euo pipefail
render=$(realpath "$1")
before=${BEFORE_RENDER:+$(realpath "$BEFORE_RENDER")}
rounds=${2:-2}
files=${3:-1000}
files_for_ffmpeg=${FILES_FOR_FFMPEG:-200}
cores=${CORES:-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# ebur128 FILE: ffmpeg's integrated loudness of a file.
ebur128() {
  ffmpeg -nostdin -nostats -hide_banner -i "$1" -af ebur128 -f null - 2>&1 | awk '/Summary:/ { s = 1 } s && /I:/ { print $2 }'
}

echo "Making $files ten-second files in $work"
sox -n -r 48000 -c 2 -b 16 probe.wav synth 10 pinknoise 2> /dev/null
to_rule=$(awk -v i="$(ebur128 probe.wav)" 'BEGIN { print -16 - i }')
for b in 0 1 2 3 4 5 6 7 8 9; do
  # Noise now and then crests over -1 dBTP at -16 LUFS: such a take is drawn again, so that nine
  # in ten pass in every run.
  for ((try = 0; try < 20; try++)); do
    sox -n -r 48000 -c 2 -b 16 "base-pass-$b.wav" synth 10 pinknoise gain "$to_rule" 2> /dev/null
    "$render" --quiet --check --delivery podcast "base-pass-$b.wav" > /dev/null && break
  done
  sox -n -r 48000 -c 2 -b 16 "base-loud-$b.wav" synth 10 pinknoise gain "$(awk -v g="$to_rule" 'BEGIN { print g + 8 }')" 2> /dev/null
done
mkdir library
for ((i = 0; i < files; i++)); do
  kind=pass
  [ $((i % 10)) -eq 9 ] && kind=loud
  cp "base-$kind-$((i % 10)).wav" "library/take-$(printf %04d "$i").wav"
done
find library -name '*.wav' | sort > manifest.txt
head -n "$files_for_ffmpeg" manifest.txt > ffmpeg-part.txt

# aside: the last round's outputs moved out of the way and emptied, which frees their space and
# their pages as removing them would, but keeps their files until the script ends. On ext4 without
# a journal (this machine's), a file made within a minute of thousands removed from its block group
# costs a scan past each of them (ext4's recently_deleted): a round that removed the last one's
# outputs first spent a tenth of its CPU creating files.
mkdir aside
aside() {
  if [ -e out ]; then
    local moved
    moved=$(mktemp -d aside/XXXXXX)
    mv out "$moved"
    find "$moved" -type f -exec truncate -s 0 {} +
  fi
  rm -f report.csv
}

# best COMMAND...: the least wall seconds of the rounds, the library in the page cache for each.
best() {
  local least=
  for ((r = 0; r < rounds; r++)); do
    cat library/* > /dev/null
    aside
    /usr/bin/time -f '%e' -o timing taskset -c "$cores" "$@" > /dev/null 2>&1 || true
    local seconds
    seconds=$(cat timing | tail -n 1)
    if [ -z "$least" ] || awk -v a="$seconds" -v b="$least" 'BEGIN { exit !(a < b) }'; then least=$seconds; fi
  done
  echo "$least"
}
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ffmpeg_in_turn() { while IFS= read -r f; do ffmpeg -nostdin -nostats -hide_banner -i "$f" -af ebur128=peak=true -f null - 2> /dev/null; done < ffmpeg-part.txt; }
export -f ffmpeg_in_turn

grep -v 'take-...9\.wav' manifest.txt > passing.txt
grep 'take-...9\.wav' manifest.txt > failing.txt
mapfile -t passing < passing.txt
mapfile -t failing < failing.txt
ffmpeg_seconds=$(rounds=1 best bash -c ffmpeg_in_turn)
ffmpeg_rate=$(rate "$files_for_ffmpeg" "$ffmpeg_seconds")
printf '%-62s %8s s %8s files/s\n' "ffmpeg ebur128=peak=true, each file in turn, $files_for_ffmpeg files" "$ffmpeg_seconds" "$ffmpeg_rate"

# figures RENDER: the check, the delivery, and where the delivery's time goes: the files that pass
# (a check and a synced copy each) and those that fail (a check and a render each), each part
# beside its own check.
figures() {
  local render=$1
  local check delivery check_passing delivery_passing check_failing delivery_failing delivered passed
  check=$(best "$render" --quiet --check --delivery podcast -j 2 --manifest manifest.txt)
  delivery=$(best "$render" --quiet --manifest manifest.txt --only-failing --delivery podcast --out-dir out --report report.csv -j 2)
  check_passing=$(best "$render" --quiet --check --delivery podcast -j 2 "${passing[@]}")
  delivery_passing=$(best "$render" --quiet --manifest passing.txt --only-failing --delivery podcast --out-dir out -j 2)
  check_failing=$(best "$render" --quiet --check --delivery podcast -j 2 "${failing[@]}")
  delivery_failing=$(best "$render" --quiet --manifest failing.txt --only-failing --delivery podcast --out-dir out -j 2)

  # The delivery's outcome, from a last round's report.
  aside
  taskset -c "$cores" "$render" --quiet --manifest manifest.txt --only-failing --delivery podcast --out-dir out --report report.csv -j 2 || true
  delivered=$(grep -c ',delivered,' report.csv || true)
  passed=$(grep -c ',passed,' report.csv || true)

  local check_rate
  check_rate=$(rate "$files" "$check")
  echo "$render:"
  printf '%-62s %8s s %8s files/s\n' "--check --delivery podcast -j 2, $files files" "$check" "$check_rate"
  printf '%-62s %8s s %8s files/s\n' "--only-failing --delivery podcast -j 2 --report, $files files" "$delivery" "$(rate "$files" "$delivery")"
  echo "  ($delivered delivered, $passed passed as they were, copied)"
  printf '%-62s %8s s against its check, %s s\n' "  the ${#passing[@]} that pass: checked and copied" "$delivery_passing" "$check_passing"
  printf '%-62s %8s s against its check, %s s\n' "  the ${#failing[@]} that fail: checked and rendered" "$delivery_failing" "$check_failing"
  echo "check throughput against ffmpeg's: $(ratio "$check_rate" "$ffmpeg_rate")x (goal: at least 10x)"
  echo "delivery time against the check's: $(ratio "$delivery" "$check")x (goal: at most 1.5x)"
}

# A build from before first, on the same library, so that no removal of the other's files comes
# between them (see aside).
if [ -n "$before" ]; then figures "$before"; fi
figures "$render"
