#!/usr/bin/env bash
# The audio of a video delivered, side by side with the usual route: ten minutes of 1080p H.264 at
# 25 frames a second with 48 kHz stereo AAC (a pad with drum hits), delivered for podcasts (-16 LUFS,
# -1 dBTP) by `corvane-render --delivery podcast in.mp4 out.mp4` and by ffmpeg-normalize's route as
# its defaults run it (ffmpeg-normalize itself is not in Debian): a measuring pass of ffmpeg's
# `loudnorm`, then a second pass with the measured figures and `linear=true`, video copied, AAC at
# 192 kbit/s, LRA target 7. CPU seconds (user plus system, the least of the rounds), wall seconds of
# that round, what ffmpeg's ebur128 reads in each output, and whether the video packets are the input's.
# Usage: bash scripts/bench-video-delivery.sh build/release/render/corvane-render [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/bench-common.sh"
warm=talk.mp4
render=$(realpath "$1")
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

pad_with_drums
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=600 -i master.wav \
  -c:v libx264 -preset ultrafast -crf 28 -g 50 -c:a aac -b:a 192k -shortest talk.mp4

measured() {
  ffmpeg -hide_banner -nostats -nostdin -i "$1" -map 0:a:0 -af ebur128=peak=true -f null - 2>&1 \
    | awk '/I:/ { i = $2 } /LRA:/ { l = $2 } /Peak:/ { p = $2 } END { printf "%s LUFS, %s dBTP, LRA %s LU", i, p, l }'
}

video_md5() {
  ffmpeg -hide_banner -nostdin -loglevel error -i "$1" -map 0:v -c copy -f md5 -
}

cat > normalize.sh <<'SCRIPT'
filter="loudnorm=I=-16:TP=-1:LRA=7"
figures=$(ffmpeg -hide_banner -nostats -nostdin -i talk.mp4 -filter_complex "[0:a:0]$filter:print_format=json" -vn -sn -f null - 2>&1 | sed -n '/^{/,/^}/p')
ffmpeg -hide_banner -nostats -nostdin -loglevel error -y -i talk.mp4 -filter_complex "[0:a:0]$filter:linear=true:measured_I=$(jq -r .input_i <<< "$figures"):measured_TP=$(jq -r .input_tp <<< "$figures"):measured_LRA=$(jq -r .input_lra <<< "$figures"):measured_thresh=$(jq -r .input_thresh <<< "$figures"):offset=$(jq -r .target_offset <<< "$figures")[norm]" \
  -map 0:v -map "[norm]" -map_metadata 0 -map_chapters 0 -c:v copy -c:a aac -b:a 192k -ar 48000 normalized.mp4
SCRIPT

read -r ours_cpu ours_wall <<< "$(least_cpu "$render" --quiet --force --delivery podcast talk.mp4 delivered.mp4)"
"$render" --quiet --json --force --delivery podcast talk.mp4 delivered.mp4 > delivery.json
read -r theirs_cpu theirs_wall <<< "$(least_cpu bash normalize.sh)"

input_video=$(video_md5 talk.mp4)
echo "Ten minutes of 1080p25 H.264 with 48 kHz stereo AAC: $(measured talk.mp4). CPU seconds, least of $rounds rounds."
echo
echo '| route | CPU s | wall s | read by ffmpeg | video packets |'
echo '|---|---:|---:|---|---|'
printf '| corvane-render --delivery podcast (%s passes, %s renders) | %s | %s | %s | %s |\n' "$(jq -r .passes delivery.json)" "$(jq -r .renders delivery.json)" \
  "$ours_cpu" "$ours_wall" "$(measured delivered.mp4)" "$([ "$(video_md5 delivered.mp4)" = "$input_video" ] && echo "the input's" || echo changed)"
printf '| two-pass loudnorm, video copied | %s | %s | %s | %s |\n' "$theirs_cpu" "$theirs_wall" "$(measured normalized.mp4)" \
  "$([ "$(video_md5 normalized.mp4)" = "$input_video" ] && echo "the input's" || echo changed)"
printf 'CPU ratio, corvane-render / loudnorm route: %.2f; wall: %.2f\n' \
  "$(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN { print a / b }')" "$(awk -v a="$ours_wall" -v b="$theirs_wall" 'BEGIN { print a / b }')"
