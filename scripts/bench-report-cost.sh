#!/usr/bin/env bash
# What the render's reports cost beside a plain render, side by side in one run: ten minutes of
# 48 kHz stereo float WAV (pink noise with a slow swell, so that the limiter works on part of it),
# rendered to float WAV plainly and with each report. CPU seconds (user plus system, the least of
# the rounds), wall seconds of that round, peak resident memory, and the extra CPU in percent.
# Usage: bash scripts/bench-report-cost.sh build/release/render/corvane-render [ROUNDS]
set -euo pipefail
render=$(realpath "$1")
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
sox -R -n -r 48000 -c 2 -e floating-point -b 32 ten.wav synth 600 pinknoise tremolo 0.1 60 gain 3 2> /dev/null

# Each report as a label and the options that ask for it.
reports=(
  "--loudness-log, CSV|--loudness-log out.csv"
  "--loudness-log, JSON|--loudness-log out.json"
  "--plot, PNG|--plot out.png"
  "--plot, SVG|--plot out.svg"
  "--plot and --loudness-log|--plot out.png --loudness-log out.csv"
)

# cpu COMMAND...: "cpu wall rss-kB" of the round with the least CPU.
cpu() {
  local best= wall= rss=0
  for ((i = 0; i < rounds; i++)); do
    cat ten.wav > /dev/null
    rm -f out.*
    /usr/bin/time -f '%e %U %S %M' -o timing "$@" > /dev/null 2>&1
    read -r seconds user system kilobytes < timing
    local used
    used=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best" ] || awk -v a="$used" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$used; wall=$seconds; fi
    [ "$kilobytes" -gt "$rss" ] && rss=$kilobytes
  done
  echo "$best $wall $rss"
}

echo "Reports beside a plain render, ten minutes of 48 kHz stereo, float WAV -> float WAV, least CPU of $rounds:"
read -r plain plain_wall plain_rss <<< "$(cpu "$render" --quiet ten.wav out.wav)"
printf '  %-34s CPU %6.2f s  wall %6.2f s  peak RSS %6.1f MB\n' "plain render" "$plain" "$plain_wall" "$(awk -v r="$plain_rss" 'BEGIN { print r / 1024 }')"
for report in "${reports[@]}"; do
  label=${report%%|*}
  read -r -a options <<< "${report#*|}"
  read -r used wall rss <<< "$(cpu "$render" --quiet "${options[@]}" ten.wav out.wav)"
  printf '  %-34s CPU %6.2f s  wall %6.2f s  peak RSS %6.1f MB  %+5.1f %% CPU\n' "$label" "$used" "$wall" \
    "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" "$(awk -v a="$used" -v b="$plain" 'BEGIN { print 100 * (a - b) / b }')"
done
