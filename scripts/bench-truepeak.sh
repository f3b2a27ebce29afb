#!/usr/bin/env bash
# Deliveries with a true-peak ceiling, read by ffmpeg: the table in BENCHMARKS.md beside the one
# the tests make (tests/DeliveryTruePeakTests.cpp, Annex 2 and libebur128). Each row renders a file
# to a rule and prints the threshold the search found, corvane-render's own true peak, ffmpeg's
# `ebur128=peak=true` (printed to a tenth of a dB) and the same reading to a thousandth (ffmpeg's
# resampler to 192 kHz in double, then astats' peak: what ebur128 computes). BEFORE_RENDER, a
# corvane-render from before, renders every row too, for what the careful true peak costs.
# Installs ffmpeg if it is missing (the benchmark's own; tests never use it).
# Usage: bash scripts/bench-truepeak.sh build/release/render/corvane-render
set -euo pipefail
render=$(realpath "$1")
before=${BEFORE_RENDER:+$(realpath "$BEFORE_RENDER")}
if ! command -v ffmpeg > /dev/null; then
  "$(dirname "$0")/as-root.sh" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends ffmpeg > /dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# master RATE OUT: a bright, clipped master: a hit of white noise every half second, clipped by
# 10 dB of gain and brightened, over a quiet pink bed; faded in and out over 5 ms.
master() {
  sox -R -n -r "$1" -c 2 -b 24 hit.wav synth 0.12 whitenoise fade l 0 0.12 0.115 pad 0 0.38 repeat 39 2> /dev/null
  sox -R -n -r "$1" -c 2 -b 24 bed.wav synth 20 pinknoise vol 0.03 2> /dev/null
  sox -R -m hit.wav bed.wav -b 24 "$2" gain 10 treble +6 fade 0.005 0 0.005 gain -0.2 2> /dev/null
}
sox -R -n -r 48000 -c 1 -b 16 voice.wav synth 60 pinknoise vol 0.3 tremolo 3 90 2> /dev/null
sox voice.wav -r 44100 voice44.wav 2> /dev/null
for rate in 22050 44100 48000 96000; do master $rate master$rate.wav; done

# ffmpeg_tp FILE: "printed precise": ebur128's true peak as printed, and to a thousandth.
ffmpeg_tp() {
  local printed precise
  printed=$(ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 | awk '/True peak:/ { getline; print $2 }' | tail -1)
  precise=$(ffmpeg -nostdin -hide_banner -nostats -i "$1" -af aformat=sample_fmts=dbl,aresample=192000,aformat=sample_fmts=dbl,astats=measure_perchannel=none:measure_overall=Peak_level -f null - 2>&1 | awk '/Peak level dB/ { print $NF }' | tail -1)
  echo "$printed $precise"
}

# row LABEL INPUT OUTPUT ARGUMENTS...: renders with each executable and prints what ffmpeg reads.
row() {
  local label=$1 input=$2 output=$3; shift 3
  local line="" exe
  for exe in $before "$render"; do
    rm -f "$output"
    local summary threshold ours
    if ! summary=$("$exe" --json --quiet "$@" "$input" "$output" 2>&1); then
      line+=" | not delivered: $(tail -c 120 <<< "$summary" | tr '\n' ' ')"
      continue
    fi
    threshold=$(jq -r '.settings.threshold_db' <<< "$summary")
    ours=$(jq -r '.out.true_peak_dbtp' <<< "$summary")
    line+=$(printf ' | %7s dB %7s dBTP %s' "$threshold" "$ours" "$(ffmpeg_tp "$output")")
  done
  printf '%-46s%s\n' "$label" "$line"
}

echo "row | [before: threshold, ours, ffmpeg printed, ffmpeg precise] | after: the same"
row "voice, 48 kHz 16-bit, podcast, WAV" voice.wav out.wav --delivery podcast
row "voice, podcast, MP3 (48 kHz)" voice.wav out.mp3 --delivery podcast
row "voice 44.1 kHz, podcast, Opus" voice44.wav out.opus --delivery podcast
row "bright master 44.1 kHz, streaming, FLAC" master44100.wav out.flac --delivery streaming
row "bright master 48 kHz, streaming, WAV 24" master48000.wav out.wav --delivery streaming --bits 24
row "bright master 22.05 kHz, streaming, WAV 16" master22050.wav out.wav --delivery streaming --bits 16
row "bright master 96 kHz, streaming, WAV 24" master96000.wav out.wav --delivery streaming --bits 24
row "bright master 48 kHz, --rate 44100, float WAV" master48000.wav out.wav --delivery streaming --rate 44100 --bits 32f
row "bright master 48 kHz, --rate 44100, FLAC" master48000.wav out.flac --delivery streaming --rate 44100
row "bright master 44.1 kHz, streaming, MP3" master44100.wav out.mp3 --delivery streaming
row "bright master 48 kHz, streaming, Opus" master48000.wav out.opus --delivery streaming
