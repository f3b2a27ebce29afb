#!/usr/bin/env bash
# What a delivery costs beside a plain render, side by side in one run: ten minutes of 48 kHz 24-bit
# stereo (a pad with drum hits), `--delivery streaming` to FLAC and `--delivery podcast` to MP3, each
# against a plain render of the same file at the threshold and output gain the delivery found, and
# against ffmpeg's two-pass `loudnorm` (linear) to the same rule and format. CPU seconds (user plus
# system, the least of the rounds), wall seconds of that round, the passes and renders the delivery
# made, and what ffmpeg's ebur128 reads in each output.
# Installs ffmpeg if it is missing (the benchmark's own; tests never use it).
# Usage: bash scripts/bench-delivery-cost.sh build/release/render/corvane-render [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/bench-common.sh"
warm=master.wav
render=$(realpath "$1")
rounds=${2:-3}
if ! command -v ffmpeg > /dev/null; then
  "$(dirname "$0")/as-root.sh" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends ffmpeg > /dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

pad_with_drums

ebur128() {
  ffmpeg -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 \
    | awk '/I:/ { i = $2 } /Peak:/ { p = $2 } END { printf "%s LUFS, %s dBTP", i, p }'
}

# compare RULE TARGET CEILING EXTENSION FFMPEG-CODEC...
compare() {
  local rule=$1 target=$2 ceiling=$3 extension=$4; shift 4
  rm -f delivered.* plain.* loudnorm.*
  read -r delivery_cpu delivery_wall <<< "$(least_cpu "$render" --quiet --force --delivery "$rule" master.wav "delivered.$extension")"
  "$render" --quiet --json --force --delivery "$rule" master.wav "delivered.$extension" > delivery.json
  local threshold gain
  threshold=$(jq -r .settings.threshold_db delivery.json)
  gain=$(jq -r .settings.output_gain_db delivery.json)
  read -r plain_cpu plain_wall <<< "$(least_cpu "$render" --quiet --force --threshold "$threshold" --output-gain "$gain" master.wav "plain.$extension")"
  # ffmpeg's two passes as one command, to be timed as a whole: measure, then normalise linearly.
  cat > loudnorm.sh <<SCRIPT
filter="loudnorm=I=$target:TP=$ceiling:LRA=20"
measured=\$(ffmpeg -hide_banner -nostats -i master.wav -af "\$filter:print_format=json" -f null - 2>&1 | sed -n '/^{/,/^}/p')
ffmpeg -hide_banner -nostats -loglevel error -y -i master.wav -af "\$filter:linear=true:measured_I=\$(jq -r .input_i <<< "\$measured"):measured_TP=\$(jq -r .input_tp <<< "\$measured"):measured_LRA=\$(jq -r .input_lra <<< "\$measured"):measured_thresh=\$(jq -r .input_thresh <<< "\$measured"):offset=\$(jq -r .target_offset <<< "\$measured")" -ar 48000 $* loudnorm.$extension
SCRIPT
  read -r loudnorm_cpu loudnorm_wall <<< "$(least_cpu bash loudnorm.sh)"
  printf '| `--delivery %s` to %s | %s | %s (%s s wall) | %s | %.2f | %.2f | %s passes, %s full renders |\n' "$rule" "$extension" "$plain_cpu" \
    "$delivery_cpu" "$delivery_wall" "$loudnorm_cpu" "$(awk -v a="$delivery_cpu" -v b="$plain_cpu" 'BEGIN { print a / b }')" \
    "$(awk -v a="$delivery_cpu" -v b="$loudnorm_cpu" 'BEGIN { print a / b }')" "$(jq -r .passes delivery.json)" "$(jq -r .renders delivery.json)"
  echo "  read by ffmpeg: delivered $(ebur128 "delivered.$extension"); loudnorm $(ebur128 "loudnorm.$extension"); threshold $threshold dB, gain $gain dB"
}

echo "Ten minutes of 48 kHz 24-bit stereo, a pad with drum hits: $(ebur128 master.wav). CPU seconds, least of $rounds rounds."
echo
echo '| job | plain render at the found setting | delivery | ffmpeg two-pass loudnorm | delivery / plain | delivery / loudnorm | delivery made |'
echo '|---|---:|---:|---:|---:|---:|---|'
compare streaming -14 -1 flac -c:a flac -sample_fmt s32
compare podcast -16 -1 mp3 -c:a libmp3lame -b:a 192k
