#!/usr/bin/env bash
# Deliveries beside the peers, side by side in one run, on material this script makes: speech (near
# -26 LUFS), a dense pop-like mix (-20), a dynamic acoustic piece (-24) and a loud clipped master
# (near -9), at 44.1 and 48 kHz, 40 s each, the same samples every run (sox -R, espeak-ng).
# Each goes to `--delivery streaming` (-14 LUFS, -1 dBTP) and `--delivery podcast` (-16 LUFS,
# -1 dBTP) through corvane-render (each engine it has) and through the peers, each with its gain
# moved until its output is at the target and its ceiling lowered until ffmpeg reads the file at or
# under -1 dBTP: gain + x42-dpl (true peak on), gain + LSP Limiter (4x oversampling of
# the detection only, "Half x4(3L)": its "Full" modes filter all the audio, 27 dB SDR on a file that
# needs only a gain), gain + ffmpeg's
# alimiter, and ffmpeg's loudnorm in two passes (measure, then linear with the measured values).
# All outputs are 32-bit float WAV at the input's rate, so that no quantisation is graded.
#
# For each (material, rule, tool): integrated loudness and true peak as ffmpeg's ebur128=peak=true
# reads them, the largest and mean gain reduction and the signal-to-distortion against the input at
# equal loudness, the longest run of samples at the output's peak (scripts/bench-delivery-measure.py),
# and CPU seconds (user plus system, least of the rounds). With PEAQ set to a command taking
# `--shift REF TEST` and printing three ODGs (the reference moved -0.1, 0, +0.1 dB), a PEAQ column.
# Then what a delivery costs beside a plain render at the gain it found (FLAC and MP3) and beside
# two-pass loudnorm.
#
# Usage: bash scripts/bench-delivery.sh [CORVANE-RENDER] [ROUNDS]
#   CORVANE-RENDER defaults to $CORVANE_RENDER, else build/release/render/corvane-render; ROUNDS 3.
#   ONLY=pop,speech limits the materials; RATES="48000" the rates; PEAQ as above; PLUGIN_ENGINE and
#   CORVANE_LABEL: see the engines below; COST_ONLY=1 only the cost table at the end; COST_JOBS and
#   BEFORE: see the cost table.
# Prints a Markdown table on standard output, progress on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench-common.sh"
render=$(realpath "${1:-${CORVANE_RENDER:-build/release/render/corvane-render}}")
rounds=${2:-3}
measure="$here/bench-delivery-measure.py"
peaq=${PEAQ:-}
materials=${ONLY:-speech,pop,acoustic,master}
rates=${RATES:-44100 48000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

log() { echo "$*" >&2; }

# ebur128 FILE: "LUFS dBTP" as ffmpeg's ebur128 reads the file.
ebur128() {
  ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 | tail -n 12 \
    | awk '/I:/ { i = $2 } /Peak:/ { p = $2 } END { print i, p }'
}
# Debian's python3, which has numpy (python3-numpy), whatever python3 comes first on PATH.
python=/usr/bin/python3
loudness() { "$python" "$measure" loudness "$1"; }
db_to_linear() { awk -v d="$1" 'BEGIN { printf "%.6f", 10 ^ (d / 20) }'; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# scaled IN OUT LUFS: IN at LUFS, 24-bit. Twice: far under the target, the absolute gate (-70 LUFS)
# leaves out quiet passages that count once they are raised.
scaled() {
  local gain
  gain=$(awk -v t="$3" -v l="$(loudness "$1")" 'BEGIN { printf "%.4f", t - l }')
  sox -V1 "$1" -e floating-point -b 32 near.wav gain "$gain"
  gain=$(awk -v g="$gain" -v t="$3" -v l="$(loudness near.wav)" 'BEGIN { printf "%.4f", g + t - l }')
  sox -R -V1 "$1" -b 24 "$2" gain "$gain"
}

# The material, made at 48 kHz in float, scaled to its loudness, and resampled for 44.1 kHz.
pop_mix() {
  local s="sox -R -V1" f="-e floating-point -b 32" r=48000
  $s -n -r $r -c 1 $f kick.wav synth 0.25 sine 150:45 fade l 0.0005 0.25 0.249
  $s -n -r $r -c 1 $f crack.wav synth 0.2 whitenoise highpass 250 lowpass 9000 fade l 0.0005 0.2 0.199
  $s -n -r $r -c 1 $f body.wav synth 0.2 sine 190 fade q 0.001 0.2 0.15
  $s -m -v 0.7 crack.wav -v 0.5 body.wav snare.wav
  $s -n -r $r -c 1 $f hat.wav synth 0.06 whitenoise highpass 7000 fade q 0.001 0.06 0.05 vol 0.35
  $s kick.wav kicks.wav pad 0 0.25 repeat 79
  $s snare.wav snares.wav pad 0.5 0.3 repeat 39
  $s hat.wav hats.wav pad 0 0.19 repeat 159
  for n in 55 43.65 49; do $s -n -r $r -c 1 $f "bass$n.wav" synth 2 sawtooth $n lowpass 500 fade q 0.005 2 0.05; done
  $s bass55.wav bass55.wav bass43.65.wav bass49.wav bar.wav
  $s bar.wav bass.wav repeat 4
  $s -n -r $r -c 2 $f chords.wav synth 40 sawtooth 261.6 sawtooth 329.6 sawtooth 392 sawtooth 493.9 lowpass 2500 tremolo 4 30 reverb 40 vol 0.3
  $s -n -r $r -c 1 $f lead.wav synth 40 square 523.25 tremolo 2 90 lowpass 4000 vol 0.15
  $s -m -v 0.8 kicks.wav -v 0.4 snares.wav -v 0.1 hats.wav -v 0.1 bass.wav -c 2 drums.wav
  $s lead.wav -c 2 lead2.wav
  $s -m -v 1 drums.wav -v 0.2 chords.wav -v 0.12 lead2.wav "$1" gain -6 reverb 10 sinc -20000 trim 0 40
}

acoustic_piece() {
  local s="sox -R -V1" f="-e floating-point -b 32"
  local notes=(196 246.9 293.7 392 329.6 293.7 246.9 220 196 164.8 196 246.9 293.7 329.6 392 440)
  local i=0 bar beat note volume parts=()
  for bar in $(seq 0 12); do
    for beat in 0 1 2 3; do
      note=${notes[$(((bar * 4 + beat * 3) % 16))]}
      # quiet verses around a loud middle, the first beat of a bar accented
      volume=$(awk -v b="$bar" -v n="$beat" 'BEGIN { v = (b >= 4 && b < 8) ? 0.9 : 0.25; if (n == 0) v *= 1.6; printf "%.3f", v }')
      $s -n -r 48000 -c 1 $f note.wav synth 3 pluck "$note" pluck "$(awk -v n="$note" 'BEGIN { print n * 1.5 }')" fade l 0 3 2.9 vol "$volume"
      $s note.wav "part$i.wav" pad "$(awk -v i="$i" 'BEGIN { print i * 0.75 }')" 0
      parts+=("part$i.wav")
      i=$((i + 1))
    done
  done
  $s -m "${parts[@]}" plucks.wav
  $s plucks.wav -c 2 "$1" gain -12 reverb 30 50 80 sinc -20000 trim 0 40
  rm -f part*.wav
}

speech() {
  local text="Welcome back to the show. Today we talk about loudness, and about why the same song can \
sound so different from one service to the next. Every platform turns music down, or up, to its own \
target, and what it cannot turn up without clipping, it leaves quieter than the rest. Podcasts have it \
harder: a voice recorded in a kitchen, another in a studio, and a third on a telephone, all in one \
episode. So we measure. We measure the integrated loudness, the loudness range, and the true peak, \
which is the peak of the signal between its samples, where a converter or a codec will put it. Then \
we decide how much gain each voice needs, and where a limiter has to catch what is left. Stay with us."
  espeak-ng -v en-us -s 150 -w voice.wav "$text"
  sox -R -V1 voice.wav -r 48000 -c 2 -e floating-point -b 32 "$1" highpass 80 reverb 15 40 30 pad 0.5 0 trim 0 40 rate -v 48000
}

make_material() {
  log "Making the material in $work"
  pop_mix pop-float.wav
  scaled pop-float.wav pop-48000.wav -20
  # the pop mix pushed into full scale and clipped there, as a loud master is
  sox -R -V1 pop-float.wav -b 24 master-48000.wav gain "$(awk -v l="$(loudness pop-float.wav)" 'BEGIN { printf "%.2f", -7.6 - l }')"
  acoustic_piece acoustic-float.wav
  scaled acoustic-float.wav acoustic-48000.wav -24
  speech speech-float.wav
  scaled speech-float.wav speech-48000.wav -26
  local m
  for m in speech pop acoustic master; do
    sox -R -V1 "$m-48000.wav" -b 24 "$m-44100.wav" rate -v 44100
  done
  rm -f ./*-float.wav
}

# Peers. Each PEER_cmd IN OUT GAIN CEILING prints the command (to be run with eval) that makes OUT.
x42_cmd() {
  echo "ffmpeg -nostdin -v error -y -i $1 -af 'volume=$3dB:precision=double,apad=pad_dur=0.1,lv2=p=http\\\\://gareus.org/oss/lv2/dpl#stereo:c=threshold=$4|truepeak=1' -c:a pcm_f32le $2"
}
lsp_cmd() {
  echo "ffmpeg -nostdin -v error -y -i $1 -af 'volume=$3dB:precision=double,apad=pad_dur=0.1,lv2=p=http\\\\://lsp-plug.in/plugins/lv2/limiter_stereo:c=th=$(db_to_linear "$4")|ovs=6|alr=0|boost=0' -c:a pcm_f32le $2"
}
alimiter_cmd() {
  echo "ffmpeg -nostdin -v error -y -i $1 -af 'volume=$3dB:precision=double,alimiter=limit=$(db_to_linear "$4"):level=0:latency=1' -c:a pcm_f32le $2"
}
# loudnorm's two passes, written to a script so that both are timed as one.
loudnorm_cmd() {
  local target=$3 ceiling=$4 rate
  rate=$(soxi -r "$1")
  cat > "loudnorm-$ceiling.sh" << SCRIPT
filter="loudnorm=I=$target:TP=$ceiling:LRA=20"
measured=\$(ffmpeg -nostdin -hide_banner -nostats -i $1 -af "\$filter:print_format=json" -f null - 2>&1 | sed -n '/^{/,/^}/p')
ffmpeg -nostdin -v error -y -i $1 -af "\$filter:linear=true:measured_I=\$(jq -r .input_i <<< "\$measured"):measured_TP=\$(jq -r .input_tp <<< "\$measured"):measured_LRA=\$(jq -r .input_lra <<< "\$measured"):measured_thresh=\$(jq -r .input_thresh <<< "\$measured"):offset=\$(jq -r .target_offset <<< "\$measured")" -ar $rate -c:a pcm_f32le $2
SCRIPT
  echo "bash loudnorm-$ceiling.sh"
}

# peer_delivery TOOL IN OUT TARGET CEILING: runs the peer, its ceiling lowered until ffmpeg reads OUT
# at or under CEILING and its gain moved until OUT is at TARGET (within 0.05 LU; loudnorm is given
# the target itself); prints "ceiling gain|command".
peer_delivery() {
  local tool=$1 in=$2 out=$3 target=$4 ceiling=$5
  local gain used=$ceiling command lufs tp
  gain=$(awk -v t="$target" -v l="$(loudness "$in")" 'BEGIN { printf "%.4f", t - l }')
  for ((try = 0; try < 16; try++)); do
    if [ "$tool" = loudnorm ]; then
      command=$(loudnorm_cmd "$in" "$out" "$target" "$used")
    else
      command=$("${tool}_cmd" "$in" "$out" "$gain" "$used")
    fi
    eval "$command" > /dev/null 2>&1
    read -r _ tp <<< "$(ebur128 "$out")"
    lufs=$(loudness "$out")
    local high=0 off=0
    above "$tp" "$ceiling" && high=1
    [ "$tool" != loudnorm ] && awk -v l="$lufs" -v t="$target" 'BEGIN { exit !(l - t > 0.05 || t - l > 0.05) }' && off=1
    [ $high = 0 ] && [ $off = 0 ] && break
    [ $high = 1 ] && used=$(awk -v u="$used" -v t="$tp" -v c="$ceiling" 'BEGIN { d = t - c; if (d < 0.1) d = 0.1; printf "%.2f", u - d }')
    [ $off = 1 ] && gain=$(awk -v g="$gain" -v l="$lufs" -v t="$target" 'BEGIN { printf "%.4f", g + t - l }')
  done
  if [ "$tool" = loudnorm ]; then echo "$used|$command"; else echo "$used, gain $(printf '%.2f' "$gain")|$command"; fi
}

# Corvane's engines: with a choice of engine (PLUGIN_ENGINE, default "--limiter plugin", whose first
# word --help lists), the default and the plug-in's; without one, the renderer's only engine, named
# by CORVANE_LABEL.
plugin_engine=${PLUGIN_ENGINE:---limiter plugin}
if "$render" --help 2>&1 | grep -q -- "${plugin_engine%% *}"; then
  engines=(default plugin)
else
  engines=(only)
fi
corvane_cmd() {  # ENGINE IN OUT RULE
  local choice=
  [ "$1" = plugin ] && choice="$plugin_engine "
  echo "$render --quiet --force --bits 32f $choice--delivery $4 $2 $3"
}
engine_name() {
  case "$1" in
    default) echo "Corvane (delivery limiter)" ;;
    plugin) echo "Corvane $plugin_engine" ;;
    only) echo "${CORVANE_LABEL:-Corvane}" ;;
  esac
}

# row MATERIAL RATE RULE TOOL-NAME IN OUT CEILING-USED COMMAND [PASSES]
row() {
  local material=$1 rate=$2 rule=$3 name=$4 in=$5 out=$6 used=$7 command=$8 passes=${9:-}
  local lufs tp largest mean sdr run lag cpu wall grade=
  warm=$in
  read -r cpu wall <<< "$(least_cpu bash -c "$command")"
  read -r lufs tp <<< "$(ebur128 "$out")"
  read -r largest mean sdr run lag <<< "$("$python" "$measure" compare "$in" "$out")"
  if [ -n "$peaq" ]; then
    local minus zero plus
    if read -r minus zero plus < <($peaq --shift "$in" "$out" 2> /dev/null); then
      grade="$zero ($minus, $plus)"
    else
      grade="failed"
    fi
  fi
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |%s\n' "$material" "$(awk -v r="$rate" 'BEGIN { print r / 1000 }')" "$rule" "$name" \
    "$used" "$lufs" "$tp" "$largest" "$mean" "$sdr" "$run" "$cpu${passes:+, $passes passes}" "${peaq:+ $grade |}"
}

make_material
declare -A target=([streaming]=-14 [podcast]=-16)
declare -A level=([speech]=-26 [pop]=-20 [acoustic]=-24 [master]=-9)
declare -A label=([speech]="speech" [pop]="pop mix" [acoustic]="acoustic" [master]="clipped master")

echo "Material: 40 s of 24-bit stereo each, made by \`scripts/bench-delivery.sh\`; as ffmpeg reads it at 48 kHz:"
echo
for m in ${materials//,/ }; do
  read -r lufs tp <<< "$(ebur128 "$m-48000.wav")"
  echo "- ${label[$m]}: $lufs LUFS, $tp dBTP"
done
echo
echo "Rules: streaming -14 LUFS, podcast -16 LUFS, both -1 dBTP. Corvane: \`$render\` ($("$render" --version 2>&1 | head -n 1)). CPU: seconds, least of $rounds rounds."
echo
if [ -z "${COST_ONLY:-}" ]; then
header='| material | kHz | rule | tool | ceiling dBTP, gain dB | LUFS | dBTP | largest GR dB | mean GR dB | SDR dB | longest run at peak | CPU s |'
rule='|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|'
if [ -n "$peaq" ]; then header+=' PEAQ ODG (ref -0.1, +0.1 dB) |'; rule+='---:|'; fi
echo "$header"
echo "$rule"

for m in ${materials//,/ }; do
  for rate in $rates; do
    in=$m-$rate.wav
    for r in streaming podcast; do
      log "$m $rate $r"
      for engine in "${engines[@]}"; do
        out=corvane-$engine.wav
        command=$(corvane_cmd "$engine" "$in" "$out" "$r")
        if ! passes=$(eval "${command/--quiet/--quiet --json}" 2> failure.txt | jq -r .passes); then
          printf '| %s | %s | %s | %s | -1 (the rule) | fails: %s |\n' "${label[$m]}" "$(awk -v r="$rate" 'BEGIN { print r / 1000 }')" \
            "$r" "$(engine_name "$engine")" "$(sed 's/|/\\|/g' failure.txt | head -n 1)"
          continue
        fi
        row "${label[$m]}" "$rate" "$r" "$(engine_name "$engine")" "$in" "$out" "-1 (the rule)" "$command" "$passes"
      done
      for tool in x42 lsp alimiter loudnorm; do
        out=$tool.wav
        IFS='|' read -r used command <<< "$(peer_delivery "$tool" "$in" "$out" "${target[$r]}" -1)"
        case $tool in
          x42) name="gain + x42-dpl" ;;
          lsp) name="gain + LSP Limiter" ;;
          alimiter) name="gain + alimiter" ;;
          loudnorm) name="loudnorm two-pass" ;;
        esac
        row "${label[$m]}" "$rate" "$r" "$name" "$in" "$out" "$used" "$command"
      done
    done
  done
done

fi

# What a delivery costs: each material at 48 kHz, `--delivery streaming` to 24-bit FLAC and
# `--delivery podcast` to MP3 at 192 kbit/s (COST_JOBS adds others, from podcast-flac,
# streaming-mp3, streaming-opus, podcast-opus), beside one plain render of the same file to the same
# format (no rule: the plug-in at threshold 0, one pass, the floor any delivery's last pass costs)
# and beside two-pass loudnorm to the same rule and format; the delivered file as ffmpeg reads it.
# Both MP3 encoders are LAME at its own default settings for 192 kbit/s CBR (quality 3): ours sets
# a quality only for VBR, and ffmpeg's libmp3lame leaves it at LAME's default without
# -compression_level. With BEFORE set to another corvane-render, its deliveries are measured in the
# same run, each beside ours, against the same plain render and loudnorm.
declare -A cost_job=(
  [streaming-flac]="streaming flac -14 -c:a flac -sample_fmt s32"
  [podcast-flac]="podcast flac -16 -c:a flac -sample_fmt s32"
  [podcast-mp3]="podcast mp3 -16 -c:a libmp3lame -b:a 192k"
  [streaming-mp3]="streaming mp3 -14 -c:a libmp3lame -b:a 192k"
  [streaming-opus]="streaming opus -14 -c:a libopus -b:a 128k"
  [podcast-opus]="podcast opus -16 -c:a libopus -b:a 128k"
)
renders=("$render")
[ -n "${BEFORE:-}" ] && renders+=("$(realpath "$BEFORE")")
echo
echo "What a delivery costs, 48 kHz, CPU seconds (least of $rounds rounds):"
echo
echo '| material | job | tool | delivery | plain render | delivery / plain | loudnorm two-pass | delivery / loudnorm | passes, renders | LUFS, dBTP by ffmpeg |'
echo '|---|---|---|---:|---:|---:|---:|---:|---:|---:|'
for m in ${materials//,/ }; do
  in=$m-48000.wav
  warm=$in
  for name in ${COST_JOBS:-streaming-flac podcast-mp3}; do
    read -r r extension t codec <<< "${cost_job[$name]}"
    log "cost: $m $r $extension"
    cat > loudnorm-cost.sh << SCRIPT
filter="loudnorm=I=$t:TP=-1:LRA=20"
measured=\$(ffmpeg -nostdin -hide_banner -nostats -i $in -af "\$filter:print_format=json" -f null - 2>&1 | sed -n '/^{/,/^}/p')
ffmpeg -nostdin -v error -y -i $in -af "\$filter:linear=true:measured_I=\$(jq -r .input_i <<< "\$measured"):measured_TP=\$(jq -r .input_tp <<< "\$measured"):measured_LRA=\$(jq -r .input_lra <<< "\$measured"):measured_thresh=\$(jq -r .input_thresh <<< "\$measured"):offset=\$(jq -r .target_offset <<< "\$measured")" -ar 48000 $codec loudnorm.$extension
SCRIPT
    read -r loudnorm_cpu _ <<< "$(least_cpu bash loudnorm-cost.sh)"
    read -r plain_cpu _ <<< "$(least_cpu "$render" --quiet --force --threshold 0 "$in" "plain.$extension")"
    for engine in "${engines[@]}"; do
      for used in "${renders[@]}"; do
        command=$(corvane_cmd "$engine" "$in" "delivered.$extension" "$r")
        command=${command/--bits 32f /}
        command=${command/$render/$used}
        tool=$(engine_name "$engine")
        [ "$used" != "$render" ] && tool="$tool, before"
        if ! counts=$(eval "${command/--quiet/--quiet --json}" 2> failure.txt | jq -r '"\(.passes), \(.renders)"'); then
          printf '| %s | `--delivery %s` to %s | %s | fails: %s |\n' "${label[$m]}" "$r" "$extension" "$tool" "$(head -n 1 failure.txt)"
          continue
        fi
        read -r delivery_cpu _ <<< "$(least_cpu bash -c "$command")"
        read -r lufs tp <<< "$(ebur128 "delivered.$extension")"
        printf '| %s | `--delivery %s` to %s | %s | %s | %s | %.2f | %s | %.2f | %s | %s, %s |\n' "${label[$m]}" "$r" "$extension" \
          "$tool" "$delivery_cpu" "$plain_cpu" "$(awk -v a="$delivery_cpu" -v b="$plain_cpu" 'BEGIN { print a / b }')" \
          "$loudnorm_cpu" "$(awk -v a="$delivery_cpu" -v b="$loudnorm_cpu" 'BEGIN { print a / b }')" "$counts" "$lufs" "$tp"
      done
    done
  done
done
