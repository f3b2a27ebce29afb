#!/usr/bin/env bash
# corvane-render's speed and memory, beside sox copying the same audio with no effect (the I/O floor).
# Ten minutes of 48 kHz stereo float WAV, rendered to float WAV (with and without the loudness
# measurement, side by side), to 24-bit FLAC, MP3 and Opus, and read back from 24-bit FLAC; a render
# to a loudness target, with its passes; then the peak resident memory for one minute against sixty,
# which shows whether it stays flat.
# Last, a delivery rule side by side with the common way: --delivery podcast to MP3 against ffmpeg's
# loudnorm in two passes (measure, then render), each output measured by ffmpeg's ebur128.
# Then loudness: CPU and wall seconds of measuring, ours beside libebur128 (the meter the renderer
# used before, run by CorvaneLoudnessBench), ffmpeg's ebur128 filter and loudgain, which this script
# installs if they are missing; render passes as a loudness search runs them; a two-file batch.
# Arguments: the corvane-render executable, optionally the rounds per case (best is kept), and
# optionally "delivery" to run only the delivery comparison. In the environment: LOUDNESS_BENCH,
# the CorvaneLoudnessBench executable (else the loudness part is left out); BEFORE_RENDER, a
# corvane-render from before, to time beside this one; LOUDNESS_ONLY=1 runs the loudness part alone;
# TRUE_PEAK_ONLY=1 runs only the deliveries read by ffmpeg (scripts/bench-truepeak.sh);
# DELIVERY_COST_ONLY=1 only what a delivery costs beside a plain render (scripts/bench-delivery-cost.sh);
# REPORT_COST_ONLY=1 only what the reports (--loudness-log) cost beside it (scripts/bench-report-cost.sh);
# VIDEO_ONLY=1 only a video's audio delivered beside two-pass loudnorm (scripts/bench-video-delivery.sh);
# LIBRARY_ONLY=1 only a library of 1,000 files checked beside ffmpeg and delivered with --only-failing
# beside its check (scripts/bench-library.sh).
set -euo pipefail
if [ -n "${TRUE_PEAK_ONLY:-}" ]; then
  exec bash "$(dirname "$0")/bench-truepeak.sh" "$1"
fi
if [ -n "${DELIVERY_COST_ONLY:-}" ]; then
  exec bash "$(dirname "$0")/bench-delivery-cost.sh" "$1" "${2:-3}"
fi
if [ -n "${REPORT_COST_ONLY:-}" ]; then
  exec bash "$(dirname "$0")/bench-report-cost.sh" "$1" "${2:-5}"
fi
if [ -n "${LIBRARY_ONLY:-}" ]; then
  exec bash "$(dirname "$0")/bench-library.sh" "$1" "${2:-3}"
fi
if [ -n "${VIDEO_ONLY:-}" ]; then
  exec bash "$(dirname "$0")/bench-video-delivery.sh" "$1" "${2:-3}"
fi
render=$(realpath "$1")
rounds=${2:-3}
all_rounds=$rounds
only=${3:-}
loudness_bench=${LOUDNESS_BENCH:+$(realpath "$LOUDNESS_BENCH")}
before=${BEFORE_RENDER:+$(realpath "$BEFORE_RENDER")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "Generating test audio in $work"
# Pink noise with a slow swell, so that the limiter works on part of it and idles on the rest;
# the same noise every run (-R).
sox -R -n -r 48000 -c 2 -e floating-point -b 32 ten.wav synth 600 pinknoise tremolo 0.1 60 gain 3 2> /dev/null
if [ "$only" != delivery ]; then
  sox -n -r 48000 -c 2 -b 16 one.wav synth 60 pinknoise gain -2 2> /dev/null
  sox -n -r 48000 -c 2 -b 16 sixty.wav synth 3600 pinknoise gain -2 2> /dev/null
fi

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

# deliver INPUT LABEL: --delivery podcast to MP3 against ffmpeg loudnorm two-pass.
deliver() {
  local input=$1 label=$2
  if ! command -v ffmpeg > /dev/null; then
    echo "Installing ffmpeg for the comparison (the benchmark's own; tests never use it)"
    "$(dirname "$0")/as-root.sh" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends ffmpeg > /dev/null
  fi
  # ebur128 FILE: "integrated LUFS, true peak dBTP" as ffmpeg measures the decoded file.
  ebur128() {
    ffmpeg -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 \
      | awk '/Integrated loudness:/ { i = 1 } i && /I:/ { lufs = $2 } /True peak:/ { t = 1 } t && /Peak:/ { peak = $2 } END { printf "%s LUFS, %s dBTP", lufs, peak }'
  }
  echo "Delivery, podcast (-16 LUFS, -1 dBTP) to MP3 192 kbit/s, $label (ten minutes of 48 kHz stereo, $(ebur128 "$input")), one round each:"
  rm -f corvane.mp3 loudnorm.mp3
  cat "$input" > /dev/null
  /usr/bin/time -f '%e' -o timing "$render" --quiet --json --delivery podcast --bitrate 192 "$input" corvane.mp3 > delivery.json
  printf '  %-40s %7.2f s  %s passes (%s renders of the file)  %s\n' "corvane-render --delivery podcast" "$(cat timing)" \
    "$(jq -r .passes delivery.json)" "$(jq -r .renders delivery.json)" "$(ebur128 corvane.mp3)"
  jq -r '"    threshold \(.settings.threshold_db) dB, output gain \(.settings.output_gain_db) dB; its own decoded figures \(.out.integrated_lufs) LUFS, \(.out.true_peak_dbtp) dBTP"' delivery.json
  cat "$input" > /dev/null
  local started ended measured
  started=$(date +%s.%N)
  measured=$(ffmpeg -hide_banner -nostats -i "$input" -af loudnorm=I=-16:TP=-1:LRA=11:print_format=json -f null - 2>&1 | sed -n '/^{/,/^}/p')
  ffmpeg -hide_banner -nostats -loglevel error -y -i "$input" -af "loudnorm=I=-16:TP=-1:LRA=11:linear=true:measured_I=$(jq -r .input_i <<< "$measured"):measured_TP=$(jq -r .input_tp <<< "$measured"):measured_LRA=$(jq -r .input_lra <<< "$measured"):measured_thresh=$(jq -r .input_thresh <<< "$measured"):offset=$(jq -r .target_offset <<< "$measured")" \
    -ar 48000 -c:a libmp3lame -b:a 192k loudnorm.mp3
  ended=$(date +%s.%N)
  printf '  %-40s %7.2f s  2 passes                      %s\n' "ffmpeg loudnorm, two passes" "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')" "$(ebur128 loudnorm.mp3)"
}

# Two masters: ten.wav, louder than the rule (taken down), and the same 24 dB quieter (limited up).
deliveries() {
  sox ten.wav -b 24 quiet.wav gain -24 2> /dev/null
  deliver ten.wav "a loud master"
  deliver quiet.wav "a quiet master"
}

if [ "$only" = delivery ]; then
  deliveries
  exit 0
fi

if [ -z "${LOUDNESS_ONLY:-}" ]; then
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
fi

[ -n "${LOUDNESS_ONLY:-}" ] || deliveries
[ -n "${LOUDNESS_ONLY:-}" ] || bash "$(dirname "$0")/bench-delivery-cost.sh" "$render" "$rounds"
[ -n "${LOUDNESS_ONLY:-}" ] || bash "$(dirname "$0")/bench-report-cost.sh" "$render" "$rounds"
[ -n "${LOUDNESS_ONLY:-}" ] || bash "$(dirname "$0")/bench-video-delivery.sh" "$render" "$rounds"
[ -n "${LOUDNESS_ONLY:-}" ] || bash "$(dirname "$0")/bench-library.sh" "$render" "$rounds"
[ -n "$loudness_bench" ] || exit 0

# measure_cpu LABEL COMMAND...: the round with the least CPU (user plus system), its wall time, and
# the largest peak RSS.
measure_cpu() {
  local label=$1; shift
  local best= wall= rss=0
  for ((i = 0; i < rounds; i++)); do
    cat ten.wav > /dev/null
    rm -f out.*
    /usr/bin/time -f '%e %U %S %M' -o timing "$@" > /dev/null 2>&1
    read -r seconds user system kilobytes < timing
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best" ] || awk -v a="$cpu" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$cpu; wall=$seconds; fi
    [ "$kilobytes" -gt "$rss" ] && rss=$kilobytes
  done
  awk -v l="$label" -v c="$best" -v w="$wall" -v r="$rss" \
    'BEGIN { printf "%-62s CPU %6.2f s  wall %6.2f s  peak RSS %6.1f MB\n", l, c, w, r / 1024 }'
}

# The peers, from Debian, for this benchmark only.
missing=()
command -v ffmpeg > /dev/null || missing+=(ffmpeg)
command -v loudgain > /dev/null || missing+=(loudgain)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]} for the comparison"
  "$(dirname "$0")/as-root.sh" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi

rounds=$all_rounds
echo "Loudness of the ten minutes (float WAV), best of $rounds by CPU:"
measure_cpu "corvane-render --no-loudness, to float WAV" "$render" --quiet --no-loudness ten.wav out.wav
measure_cpu "corvane-render --analyze (input and output measured)" "$render" --quiet --analyze ten.wav
measure_cpu "  the same render, meters inline, no thread" "$loudness_bench" analyze ten.wav inline
measure_cpu "  the same render, meters on a thread beside it" "$loudness_bench" analyze ten.wav thread
[ -z "$before" ] || measure_cpu "corvane-render --analyze, before (libebur128)" "$before" --quiet --analyze ten.wav
measure_cpu "one file measured: our meter alone" "$loudness_bench" meter ten.wav
measure_cpu "one file measured: libebur128 alone" "$loudness_bench" libebur128 ten.wav
measure_cpu "one file measured: ffmpeg ebur128=peak=true" ffmpeg -nostdin -hide_banner -nostats -i ten.wav -af ebur128=peak=true -f null -
measure_cpu "one file measured: loudgain (-k: true peak too; -s s: no tags)" loudgain -q -k -s s ten.wav
measure_cpu "a search pass, nothing measured" "$loudness_bench" pass ten.wav none
measure_cpu "a search pass, integrated loudness" "$loudness_bench" pass ten.wav integrated
measure_cpu "a search pass, integrated loudness and true peak" "$loudness_bench" pass ten.wav peaks
echo "A batch of two files at once (-j 2), --analyze, best of $rounds by CPU:"
cp ten.wav ten2.wav
measure_cpu "corvane-render -j 2 --analyze (meters inline)" "$render" --quiet -j 2 --analyze ten.wav ten2.wav
measure_cpu "  two renders at once, meters inline" "$loudness_bench" batch ten.wav inline
measure_cpu "  two renders at once, each with a thread of meters" "$loudness_bench" batch ten.wav thread
[ -z "$before" ] || measure_cpu "corvane-render -j 2 --analyze, before (libebur128)" "$before" --quiet -j 2 --analyze ten.wav ten2.wav
echo "Memory against length, --analyze, 16-bit WAV:"
rounds=1
measure_cpu "corvane-render --analyze, 1 minute" "$render" --quiet --analyze one.wav
measure_cpu "corvane-render --analyze, 60 minutes" "$render" --quiet --analyze sixty.wav
if [ -n "$before" ]; then
  measure_cpu "corvane-render --analyze, 1 minute, before" "$before" --quiet --analyze one.wav
  measure_cpu "corvane-render --analyze, 60 minutes, before" "$before" --quiet --analyze sixty.wav
fi
