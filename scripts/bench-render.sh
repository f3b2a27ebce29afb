#!/usr/bin/env bash
# corvane-render's speed and memory, beside sox copying the same audio with no effect (the I/O floor).
# Ten minutes of 48 kHz stereo float WAV, rendered to float WAV (with and without the loudness
# measurement, side by side), to 24-bit FLAC, MP3 and Opus, and read back from 24-bit FLAC; a render
# to a loudness target, with its passes; then the peak resident memory for one minute against sixty,
# which shows whether it stays flat.
# Arguments: the corvane-render executable, and optionally the rounds per case (best is kept).
set -euo pipefail
render=$(realpath "$1")
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "Generating test audio in $work"
# Pink noise with a slow swell, so that the limiter works on part of it and idles on the rest.
sox -n -r 48000 -c 2 -e floating-point -b 32 ten.wav synth 600 pinknoise tremolo 0.1 60 gain 3 2> /dev/null
sox -n -r 48000 -c 2 -b 16 one.wav synth 60 pinknoise gain -2 2> /dev/null
sox -n -r 48000 -c 2 -b 16 sixty.wav synth 3600 pinknoise gain -2 2> /dev/null

# measure LABEL AUDIO-SECONDS COMMAND...: best wall time of the rounds, and the largest peak RSS.
measure() {
  local label=$1 audio=$2; shift 2
  local best= rss=0
  for ((i = 0; i < rounds; i++)); do
    cat ten.wav > /dev/null # the input in the page cache for every round alike
    rm -f out.*
    /usr/bin/time -f '%e %M' -o timing "$@" > /dev/null 2>&1
    read -r seconds kilobytes < timing
    if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$seconds; fi
    [ "$kilobytes" -gt "$rss" ] && rss=$kilobytes
  done
  awk -v l="$label" -v a="$audio" -v s="$best" -v r="$rss" \
    'BEGIN { printf "%-44s %7.2f s  %6.0fx real time  peak RSS %6.1f MB\n", l, s, a / (s > 0 ? s : 0.01), r / 1024 }'
}

echo "Ten minutes of 48 kHz stereo, best of $rounds:"
measure "sox copy, float WAV -> float WAV" 600 sox ten.wav -D out.wav
measure "corvane-render, float WAV -> float WAV, no loudness" 600 "$render" --quiet --no-loudness ten.wav out.wav
measure "corvane-render, float WAV -> float WAV" 600 "$render" --quiet ten.wav out.wav
measure "sox copy, float WAV -> 24-bit FLAC" 600 sox ten.wav -D -b 24 out.flac
measure "corvane-render, float WAV -> 24-bit FLAC" 600 "$render" --quiet ten.wav out.flac
sox ten.wav -b 24 ten.flac 2> /dev/null
measure "sox copy, 24-bit FLAC -> float WAV" 600 sox ten.flac -e floating-point -b 32 out.wav
measure "corvane-render, 24-bit FLAC -> float WAV" 600 "$render" --quiet --bits 32f ten.flac out.wav
measure "corvane-render, float WAV -> MP3 192 kbit/s" 600 "$render" --quiet ten.wav out.mp3
measure "corvane-render, float WAV -> Opus 128 kbit/s" 600 "$render" --quiet ten.wav out.opus

echo "A loudness target (-6 LUFS: ten.wav is loud), float WAV -> float WAV, one round:"
rm -f out.*
/usr/bin/time -f '%e %M' -o timing "$render" --quiet --json --target-lufs -6 ten.wav out.wav > target.json
read -r seconds kilobytes < timing
jq -r --arg s "$seconds" --arg r "$kilobytes" \
  '"corvane-render --target-lufs -6: \(.passes) passes, threshold \(.settings.threshold_db) dB, \(.out.integrated_lufs) LUFS, \($s) s, peak RSS \($r | tonumber / 1024 | floor) MB"' target.json

echo "Memory against length (16-bit WAV in and out):"
rounds=1
measure "corvane-render, 1 minute" 60 "$render" --quiet one.wav out.wav
measure "corvane-render, 60 minutes" 3600 "$render" --quiet sixty.wav out.wav
