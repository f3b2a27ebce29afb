#!/usr/bin/env bash
# corvane-render as a user runs it: usage and file errors (status, message, nothing left behind),
# a saved state against the same options, batch mode in parallel against one file at a time, tags and
# pictures carried over, loudness targets, --analyze and --json, the picture of a render (--plot), interruption part-way, progress only on a terminal, and no X connection with a display at hand.
# Arguments: the corvane-render executable, a state file saved by the application.
source "$(dirname "$0")/e2e-common.sh"
render=$(realpath "$1")
typical_state=$(realpath "$2") # link off, threshold -12.5, release 250.5, makeup 3.25, mix 75
cd "$work"

# Inputs: a limiter workout (a sweep pushed 6 dB over full scale), in the formats the renderer reads.
sox -n -r 44100 -c 2 -e floating-point -b 32 song.wav synth 4 sine 50:5000 sine 300 gain 6 2> /dev/null
sox song.wav -b 24 song24.wav 2> /dev/null
sox song.wav -b 16 song.flac 2> /dev/null
sox song.wav -c 1 -b 16 mono.aiff 2> /dev/null
sox -n -r 48000 -c 9 nine.wav synth 0.5 sine 440
: > empty.wav
echo "not audio" > text.wav
head -c 100000 song24.wav > cut.wav
head -c 20000 song.flac > cut.flac
printf 'not a state' > bad.state
# A state blob as copyXmlToBinary makes it ("VC2!", the text's length, the text), of settings Corvane lacks.
xml='<PARAMETERS><PARAM id="drive" value="1"/></PARAMETERS>'
{ printf 'VC2!'; printf "\\x$(printf %02x $((${#xml} + 1)))\\x00\\x00\\x00"; printf '%s\0' "$xml"; } > unknown.state
mkdir existing-dir
echo "keep me" > taken.wav
ln -s song.wav link.wav
ln song.wav hard.wav
mkdir batch && cp song.wav song24.wav mono.aiff batch/

within() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { exit !(a - b <= d && b - a <= d) }'; }
leftovers() { find "$work" -name '*.tmp-*' | grep . && return 0 || return 1; }

# expect STATUS MESSAGE-PATTERN ARGS...: runs the renderer, checks its exit status, that standard
# error is one line matching the pattern, and that no output or temporary file is left.
expect() {
  local status=$1 pattern=$2; shift 2
  local got=0
  "$render" "$@" > "$work/stdout" 2> "$work/stderr" || got=$?
  [ "$got" -eq "$status" ] || fail "corvane-render $*: status $got, expected $status ($(cat "$work/stderr"))"
  [ "$(wc -l < "$work/stderr")" -eq 1 ] || fail "corvane-render $*: not one line of error: $(cat "$work/stderr")"
  LC_ALL=C grep -Eq "^corvane-render: $pattern" "$work/stderr" || fail "corvane-render $*: message '$(cat "$work/stderr")' does not match '$pattern'"
  [ ! -e out.wav ] && [ ! -e out.flac ] && [ ! -e out.mp3 ] && [ ! -e out.opus ] || fail "corvane-render $*: left an output"
  ! leftovers || fail "corvane-render $*: left a temporary file"
}

# Usage errors: status 2.
expect 2 '--threshold: 1 is out of range \(-30 to 0\)$' --threshold 1 song.wav out.wav
expect 2 '--release: 2000 is out of range \(5 to 1000\)$' --release 2000 song.wav out.wav
expect 2 "--mix: 'half' is not a number$" --mix half song.wav out.wav
expect 2 "--block: '1.5' is not a whole number$" --block 1.5 song.wav out.wav
expect 2 "--link: 'maybe' is not on or off$" --link maybe song.wav out.wav
expect 2 '--bits: 32f cannot be written as FLAC' --bits 32f song.wav out.flac
expect 2 '--loud: unknown option' --loud song.wav out.wav
expect 2 '--threshold: needs a value$' song.wav out.wav --threshold
expect 2 'OUTPUT: missing' song.wav
expect 2 'out.ogg: cannot write .ogg files' song.wav out.ogg
expect 2 '--bits: does not apply to MP3 or Opus output$' --bits 16 song.wav out.mp3
expect 2 '--quality: applies to MP3 only' --quality 2 song.wav out.opus
expect 2 'batch/song.flac: would be written to song.wav, as batch/song.wav is$' --out-dir existing-dir batch/song.wav batch/song.flac
expect 2 '--target-lufs: cannot be given with --threshold' --target-lufs -14 --threshold -3 song.wav out.wav
expect 2 '--target-lufs: -3 is out of range \(-40 to -5\)$' --target-lufs -3 song.wav out.wav
expect 2 '--output-gain: 1 is out of range \(-24 to 0\)$' --output-gain 1 song.wav out.wav
expect 2 '--out-dir: --analyze writes no files$' --analyze --out-dir existing-dir song.wav
expect 2 'INPUT: missing' --analyze
expect 2 '--max-true-peak: cannot be given with --output-gain' --max-true-peak -1 --output-gain -2 song.wav out.wav
expect 2 '--max-true-peak: 1 is out of range \(-9 to 0\)$' --max-true-peak 1 song.wav out.wav
expect 2 "--delivery: 'radio' is not streaming, podcast, ebu-r128, atsc-a85, apple-music or acx$" --delivery radio song.wav out.wav
expect 2 '--album: needs --out-dir DIR, --analyze or --check$' --album song.wav out.wav
expect 2 '--rate: 999 is out of range \(1000 to 768000\)$' --rate 999 song.wav out.wav
expect 2 "--rate: '44.1k' is not a whole number$" --rate 44.1k song.wav out.wav
expect 2 '--rate: Opus holds 8, 12, 16, 24 or 48 kHz, not 44.1 kHz$' --rate 44100 song.wav out.opus
expect 2 '--rate: MP3 holds 8, 11.025, 12, 16, 22.05, 24, 32, 44.1 or 48 kHz, not 96 kHz$' --rate 96000 song.wav out.mp3
expect 2 '--no-loudness: --replaygain needs the loudness measured$' --no-loudness --replaygain song.wav out.wav
expect 2 '--replaygain: cannot be given with --no-tags' --no-tags --replaygain song.wav out.wav

# Files that cannot be rendered: status 1.
expect 1 'missing.wav: no such file$' missing.wav out.wav
expect 1 'empty.wav: empty file$' empty.wav out.wav
expect 1 'text.wav: not an audio file that can be read$' text.wav out.wav
expect 1 'cut.wav: truncated' cut.wav out.wav
expect 1 'cut.flac: truncated' cut.flac out.wav
expect 1 'nine.wav: has 9 channels; files of up to 8 channels \(7.1\) can be rendered' nine.wav out.wav
printf 'ID3\4\0\0\0\0\0\0\377\373\220\144' > song.mp3
expect 1 'song.mp3: not an audio file that can be read' song.mp3 out.wav
head -c 30000 /dev/urandom > noise.mp3
expect 1 'noise.mp3: not an audio file that can be read' noise.mp3 out.wav
expect 1 'existing-dir: is a folder' existing-dir out.wav
expect 1 'bad.state: not a state file saved by Corvane' --state bad.state song.wav out.wav
expect 1 'unknown.state: a state file that cannot be used' --state unknown.state song.wav out.wav
expect 1 'missing.state: no such file' --state missing.state song.wav out.wav
expect 1 'no-such-dir: no such folder$' --out-dir no-such-dir song.wav
expect 1 'song.wav: not a folder$' --out-dir song.wav song24.wav
expect 1 'no-such-dir/out.wav: cannot create a file in ' song.wav no-such-dir/out.wav
expect 1 'taken.wav: already exists \(use --force to overwrite\)$' song.wav taken.wav
expect 1 'song.wav: is the input file' --force song.wav song.wav
expect 1 'link.wav: is the input file' --force song.wav link.wav
expect 1 'hard.wav: is the input file' --force song.wav hard.wav
expect 1 '\./song.wav: is the input file' --force --out-dir . song.wav
if [ "$(id -u)" -ne 0 ]; then # root writes through any permission
  mkdir locked && chmod 555 locked
  expect 1 'locked: cannot write in this folder$' --out-dir locked song.wav
fi
[ "$(cat taken.wav)" = "keep me" ] || fail "an existing output was touched"
cmp -s song.wav hard.wav || fail "the input was touched"

# Hostile names and files. Names are the bytes given (untrimmed, not decoded, printed as given),
# paths mean what the kernel makes of them, and --force replaces regular files only.
latin1=$'\xe9t\xe9.wav' # not UTF-8
cp song.wav café.wav && cp song.wav "$latin1" && cp song.wav only-here.wav
mkdir -p real/deep && ln -s real/deep lnk && cp song.wav real/song.wav && echo "keep me" > keep.wav
mkfifo fifo
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' sock
long_name=$(printf 'n%.0s' $(seq 251)).wav # 255 bytes, the most a name can have
expect 2 '--out-dir: the folder name is empty' --out-dir '' song.wav
expect 2 "'': an empty file name$" song.wav ''
expect 1 'song.wav : no such file$' 'song.wav ' out.wav
expect 1 ' song.wav: no such file$' ' song.wav' out.wav
expect 1 'café.wav: already exists \(use --force to overwrite\)$' song.wav café.wav
expect 1 "$latin1: already exists \\(use --force to overwrite\\)\$" song.wav "$latin1"
expect 1 'lnk/\.\./song.wav: is the input file' --force real/song.wav lnk/../song.wav
expect 1 'lnk/\.\./only-here.wav: no such file$' lnk/../only-here.wav out.wav
expect 1 'fifo: not a regular file$' fifo out.wav
expect 1 'fifo: already exists \(use --force to overwrite\)$' song.wav fifo
expect 1 'fifo: is not a regular file$' --force song.wav fifo
expect 1 'sock: is not a regular file$' --force song.wav sock
expect 1 "${long_name%.wav}n.wav: the name is too long \\(256 bytes; the folder takes 255\\)\$" song.wav "${long_name%.wav}n.wav"
if mknod mynull c 1 3 2> /dev/null; then # a device node like /dev/null; root only
  expect 1 'mynull: is not a regular file$' --force song.wav mynull
  [ -c mynull ] || fail "the device node was replaced"
else
  echo "SKIP: device node as output (mknod needs root)"
fi
[ -p fifo ] && [ -S sock ] || fail "a FIFO or socket was replaced"
# The same names render: the bytes reach the system as given, and lnk/.. is real/.
"$render" --quiet "$latin1" "out $latin1 "
[ -f "out $latin1 " ] && [ ! -e "out $latin1" ] || fail "the output's name was not the bytes given: $(ls)"
"$render" --quiet café.wav 'café-out.wav'
"$render" --quiet --force song24.wav lnk/../keep.wav
[ "$(cat keep.wav)" = "keep me" ] && [ "$(soxi -s real/keep.wav)" -eq "$(soxi -s song24.wav)" ] || fail "lnk/../keep.wav was not real/keep.wav"
"$render" --quiet song.wav "$long_name"
[ -f "$long_name" ] || fail "a 255-byte output name failed"
! leftovers || fail "hostile names left a temporary file"

# Standard input, output and error closed: no output file may become one of them.
mkdir closed-in closed-out
for i in 1 2 3 4 5 6; do cp song24.wav "closed-in/take$i.wav"; done
status=0
"$render" --quiet -j 2 --json --out-dir closed-out closed-in/*.wav <&- >&- 2>&- || status=$?
[ "$status" -eq 0 ] || fail "with standard descriptors closed: status $status"
for f in closed-out/*.wav; do
  ! grep -aq '"status"' "$f" || fail "$f holds a JSON line"
  [ "$(soxi -s "$f")" -eq "$(soxi -s song24.wav)" ] || fail "$f is not a whole render"
done
[ "$(ls closed-out | wc -l)" -eq 6 ] || fail "closed descriptors: $(ls closed-out)"
status=0
"$render" --json missing.wav out.wav <&- >&- 2> closed.log || status=$?
[ "$status" -eq 1 ] && [ "$(cat closed.log)" = "corvane-render: missing.wav: no such file" ] || fail "closed stdin/stdout: status $status, $(cat closed.log)"

# A streamed FLAC (an encoder writing into a pipe cannot fill in its length) renders whole.
sox song.wav -b 16 -t raw - 2> /dev/null \
  | flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100 --stdout - | cat > streamed.flac
[ "$(metaflac --show-total-samples streamed.flac)" -eq 0 ] || fail "streamed.flac gives a length"
"$render" --quiet streamed.flac streamed.wav
[ "$(soxi -s streamed.wav)" -eq "$(soxi -s song.wav)" ] || fail "streamed FLAC: $(soxi -s streamed.wav) samples, not $(soxi -s song.wav)"

# Below about 3.4 kHz libebur128 cannot weight the audio: no loudness, and saying so.
sox -n -r 3000 -c 1 low.wav synth 2 sine 300 2> /dev/null
"$render" low.wav low-out.wav 2> low.log
grep -q '; loudness not measured at this rate; ' low.log && ! grep -q LUFS low.log || fail "low rate: $(cat low.log)"
[ "$("$render" --quiet --analyze --json low.wav | jq -c '[.in.integrated_lufs, .out.integrated_lufs]')" = "[null,null]" ] || fail "low rate JSON"

# A disk that fills up: the system's cause, status 1, nothing left; checked on a 2 MiB tmpfs with
# the output a page too large at most, for each format, and whole where it fits.
disk="$work/disk"
mkdir "$disk"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=2m corvane-e2e "$disk" 2> /dev/null; then
  e2e_cleanup_hook() { umount "$disk"; }
  sox -n -r 44100 -c 2 -b 16 ten.wav synth 10 sine 440 gain -3 2> /dev/null # 1,764,044 bytes as WAV
  for output in full.wav full.flac full.mp3 full.opus; do
    input=ten.wav
    [ "$output" = full.opus ] && sox ten.wav -r 48000 ten48.wav 2> /dev/null && input=ten48.wav # Opus takes 48 kHz
    "$render" --quiet "$input" "ref-$output" 2> /dev/null # MP3 and Opus warn of the peaks
    pages=$(( ($(stat -c %s "ref-$output") + 4095) / 4096 ))
    for free in 0 $((pages / 2)) $((pages - 2)) $((pages - 1)); do
      rm -f "$disk"/*
      head -c $(( (512 - free) * 4096 )) /dev/zero > "$disk/filler"
      status=0
      "$render" --quiet "$input" "$disk/$output" 2> full.log || status=$?
      [ "$status" -eq 1 ] && [ "$(cat full.log)" = "corvane-render: $disk/$output: cannot be written: No space left on device" ] \
        || fail "$output with $free pages free: status $status, $(cat full.log)"
      [ "$(ls "$disk")" = filler ] || fail "$output with $free pages free left $(ls "$disk")"
    done
    rm -f "$disk"/*
    "$render" --quiet "$input" "$disk/$output" 2> /dev/null
    if [ "$output" = full.opus ]; then # an Ogg stream's serial number is random
      [ "$(stat -c %s "$disk/$output")" -eq "$(stat -c %s "ref-$output")" ] || fail "$output on the tmpfs differs in size"
    else
      cmp "$disk/$output" "ref-$output" || fail "$output on the tmpfs differs"
    fi
  done
else
  echo "SKIP: the full-disk case needs root and a tmpfs mount"
fi

# A saved state renders as the same settings given as options; an option given with it wins.
"$render" --quiet --state "$typical_state" song.wav state.wav
"$render" --quiet --link off --threshold -12.5 --release 250.5 --makeup 3.25 --mix 75 song.wav options.wav
cmp state.wav options.wav || fail "--state and the equivalent options differ"
"$render" --quiet --state "$typical_state" --mix 100 song.wav state-mix.wav
"$render" --quiet --link off --threshold -12.5 --release 250.5 --makeup 3.25 song.wav options-mix.wav
cmp state-mix.wav options-mix.wav || fail "an option does not override the state"
# Giving a default changes nothing, down to the bit.
"$render" --quiet song.wav plain.wav
"$render" --quiet --threshold -6 --release 100 --makeup 0 --mix 100 --link on song.wav defaults.wav
cmp plain.wav defaults.wav || fail "the defaults given as options render differently"

# Batch mode: two at a time gives the same files as one at a time, output names take the format's
# extension, and a failing file does not stop the others.
mkdir one two
cp text.wav batch/broken.wav
status=0
"$render" --quiet -j 1 --bits 24 --out-dir one batch/* 2> one.log || status=$?
[ "$status" -eq 1 ] || fail "batch with a broken file: status $status, expected 1"
grep -q '^corvane-render: batch/broken.wav: not an audio file' one.log || fail "the broken file was not reported: $(cat one.log)"
status=0
"$render" --quiet -j 2 --bits 24 --out-dir two/ batch/* 2> /dev/null || status=$?
[ "$status" -eq 1 ] || fail "batch -j 2 with a broken file: status $status, expected 1"
[ "$(ls one | tr '\n' ' ')" = "mono.wav song.wav song24.wav " ] || fail "batch outputs: $(ls one)"
for f in one/*; do cmp "$f" "two/$(basename "$f")" || fail "-j 2 and -j 1 differ for $f"; done
"$render" --quiet --format flac --out-dir two batch/song24.wav
[ -s two/song24.flac ] || fail "--format flac in batch mode made no .flac"

# MP3 out and back in: the decoded length is the input's (gapless), the summary warns once that
# the limited audio reaches full scale, and an MP3 cut short is refused.
"$render" song.wav song-out.mp3 2> mp3.log
[ "$(grep -c 'song-out.mp3: warning: the audio peaks at [-0-9.]* dBFS; MP3 decoders can clip it$' mp3.log)" -eq 1 ] \
  || fail "no single clipping warning for MP3: $(cat mp3.log)"
"$render" --quiet --mix 0 song-out.mp3 back.wav
[ "$(soxi -s back.wav)" -eq "$(soxi -s song.wav)" ] || fail "MP3 round trip: $(soxi -s back.wav) samples, not $(soxi -s song.wav)"
head -c 30000 song-out.mp3 > cut.mp3
expect 1 'cut.mp3: truncated' cut.mp3 out.wav
"$render" --quiet --bitrate 96 song.wav song-low.mp3 2> /dev/null
[ "$(stat -c %s song-low.mp3)" -lt "$(stat -c %s song-out.mp3)" ] || fail "--bitrate 96 did not make a smaller MP3"

# Gapless at every bit rate, down to where a frame at the stream's own rate cannot hold LAME's Info
# frame: read back by our own decoder, and by ffmpeg where it is installed.
sox -n -r 44100 -c 1 -b 16 voice44.wav synth 1.5 sine 200:2000 gain -6 2> /dev/null
sox -n -r 8000 -c 2 -b 16 phone8.wav synth 30001s sine 300 gain -6 2> /dev/null
for row in "voice44.wav 32" "voice44.wav 48" "voice44.wav 56" "voice44.wav 128" "song.wav 32" "song.wav 64" "phone8.wav 8" "phone8.wav 24"; do
  set -- $row
  "$render" --quiet --bitrate "$2" "$1" "gapless-$2.mp3" 2> /dev/null || fail "--bitrate $2 $1 did not render"
  "$render" --quiet --mix 0 "gapless-$2.mp3" gapless-back.wav
  [ "$(soxi -s gapless-back.wav)" -eq "$(soxi -s "$1")" ] || fail "$1 at $2 kbit/s: decoded $(soxi -s gapless-back.wav) samples, not $(soxi -s "$1")"
  if command -v ffmpeg > /dev/null; then
    decoded=$(ffmpeg -v error -i "gapless-$2.mp3" -f s16le -acodec pcm_s16le - | wc -c)
    [ $((decoded / 2 / $(soxi -c "$1"))) -eq "$(soxi -s "$1")" ] || fail "$1 at $2 kbit/s: ffmpeg decodes $((decoded / 2 / $(soxi -c "$1"))) samples, not $(soxi -s "$1")"
  fi
  rm -f "gapless-$2.mp3" gapless-back.wav
done

# Resampling, checked by tools that are not ours (soxi for WAV; file and mutagen, which counts an
# Opus stream's samples from its last granule position and pre-skip): Opus from 44.1 kHz goes to
# 48 kHz by itself and says so, --rate 48000 writes 48 kHz WAV; both hold the input's 44101 samples
# times 48000/44100 (48001.09), and a 1 kHz tone keeps its level.
sox -r 44100 -n -c 2 -b 24 tone.wav synth 44101s sine 1000 gain -12 2> /dev/null
"$render" --mix 0 tone.wav tone.opus 2> opus.log
grep -q '^tone.wav -> tone.opus: 0:01.0, stereo 44100 Hz, resampled to 48000 Hz for Opus; ' opus.log || fail "Opus summary: $(cat opus.log)"
file tone.opus | grep -q 'Opus audio, version 0.1, stereo, 48000 Hz' || fail "Opus header: $(file tone.opus)"
opus_samples=$(/usr/bin/python3 -c "import mutagen.oggopus as o; print(round(o.OggOpus('tone.opus').info.length * 48000))")
within "$opus_samples" 48001 1 || fail "Opus holds $opus_samples samples, not 48001"
"$render" --quiet --json --mix 0 --rate 48000 tone.wav tone48.wav > rate.json
[ "$(soxi -r tone48.wav)" -eq 48000 ] && [ "$(soxi -s tone48.wav)" -eq 48001 ] || fail "--rate 48000: $(soxi -r tone48.wav) Hz, $(soxi -s tone48.wav) samples"
rms_db() { sox "$1" -n trim 0.2 0.6 stats 2>&1 | awk '/^RMS lev dB/ { print $4 }'; }
within "$(rms_db tone48.wav)" "$(rms_db tone.wav)" 0.01 || fail "--rate 48000: tone at $(rms_db tone48.wav) dB, not $(rms_db tone.wav)"
[ "$(jq -r '[.sample_rate, .output_sample_rate, .length_samples, .output_length_samples] | join(" ")' rate.json)" = "44100 48000 44101 48001" ] \
  || fail "--rate in JSON: $(cat rate.json)"
"$render" --quiet --json --analyze --rate 22050 tone.wav > analyze-rate.json
[ "$(jq -r '.output_sample_rate' analyze-rate.json)" = 22050 ] || fail "--analyze --rate: $(cat analyze-rate.json)"
# MP3 from 96 kHz: to 48 kHz, said in the summary.
sox tone.wav -r 96000 tone96.wav 2> /dev/null
"$render" --mix 0 tone96.wav tone96.mp3 2> mp3-rate.log
grep -q '^tone96.wav -> tone96.mp3: 0:01.0, stereo 96000 Hz, resampled to 48000 Hz for MP3; ' mp3-rate.log \
  && file tone96.mp3 | grep -q 'layer III, v1, 192 kbps, 48 kHz' || fail "MP3 from 96 kHz: $(cat mp3-rate.log), $(file tone96.mp3)"

# Many files through GNU parallel, as the README shows it, here on this machine alone (":").
mkdir takes && cp song.wav takes/a.wav && cp song24.wav takes/b.wav && cp mono.aiff takes/c.aiff
parallel --will-cite --sshlogin : --trc {.}.limited.flac \
  "$render" --quiet --threshold -9 {} {.}.limited.flac ::: takes/*.wav takes/*.aiff
[ "$(ls takes/*.limited.flac | wc -l)" -eq 3 ] || fail "parallel: $(ls takes)"
"$render" --quiet --threshold -9 takes/b.wav b-alone.flac
cmp takes/b.limited.flac b-alone.flac || fail "a render through parallel differs from one run alone"
cp text.wav takes/broken.wav
status=0
parallel --will-cite --sshlogin : "$render" --quiet {} {.}.out.wav ::: takes/broken.wav takes/a.wav 2> parallel.log || status=$?
[ "$status" -eq 1 ] && grep -q 'takes/broken.wav: not an audio file' parallel.log || fail "parallel with a broken file: status $status, $(cat parallel.log)"
! leftovers || fail "parallel left a temporary file"

# Loudness targets. Out of reach, high or low: status 1, the reachable range, nothing written.
sox song.wav -b 24 whisper.wav gain -45 2> /dev/null
expect 1 'whisper.wav: -5.0 LUFS is out of reach: thresholds -30 to 0 give -[0-9.]+ to -[0-9.]+ LUFS$' --limiter plugin --target-lufs -5 whisper.wav out.wav
expect 1 'song.wav: -40.0 LUFS is out of reach: threshold 0 gives -?[0-9.]+ LUFS, and the output gain takes it down by 24 dB at most$' --limiter plugin --target-lufs -40 song.wav out.wav
# The delivery engine's gain reaches both; a target past what its limiter reaches says what it reaches.
expect 1 'song.wav: -5.0 LUFS is out of reach under -9.0 dBTP: the delivery limiter can reach -[0-9.]+ LUFS at most$' --target-lufs -5 --max-true-peak -9 song.wav out.wav
# "in" is the file as read: --analyze measures a written file.
loudness_of() { "$render" --quiet --analyze --json "$1" | jq -r '.in.integrated_lufs'; }
# Reached by the plug-in engine: the summary names the threshold; the file measures the target; the threshold typed in gives the same file.
"$render" --limiter plugin --target-lufs -30 whisper.wav target.wav 2> target.log
grep -Eq '; threshold -[0-9]+\.[0-9]{2} dB \(for -30\.0 LUFS, [0-9]+ passes\); ' target.log || fail "target summary: $(cat target.log)"
threshold=$(sed -nE 's/.*; threshold (-[0-9.]+) dB.*/\1/p' target.log)
within "$(loudness_of target.wav)" -30 0.1 || fail "--target-lufs -30 wrote $(loudness_of target.wav) LUFS"
"$render" --quiet --threshold "$threshold" whisper.wav at-threshold.wav
cmp target.wav at-threshold.wav || fail "--target-lufs and --threshold $threshold differ"
# --analyze prints the same threshold and writes nothing.
: > analyze.log
files_before=$(ls | wc -l)
"$render" --analyze --limiter plugin --target-lufs -30 whisper.wav 2> analyze.log
grep -q "; threshold $threshold dB (for -30.0 LUFS" analyze.log || fail "--analyze: $(cat analyze.log)"
grep -q '^whisper.wav: 0:04.0, stereo 44100 Hz; ' analyze.log || fail "--analyze summary: $(cat analyze.log)"
[ "$(ls | wc -l)" -eq "$files_before" ] || fail "--analyze wrote a file"
# Batch with -j 2 and --json: a threshold per file, one JSON line per file (the failed one too),
# the human summary on standard error only.
mkdir targets targets-out && cp whisper.wav targets/ && sox song.wav -b 24 targets/louder.wav gain -32 2> /dev/null && cp text.wav targets/broken.wav
status=0
"$render" --json -j 2 --target-lufs -24 --output-gain -1 --out-dir targets-out targets/* > batch.json 2> batch.log || status=$?
[ "$status" -eq 1 ] || fail "loudness batch with a broken file: status $status"
[ "$(wc -l < batch.json)" -eq 3 ] || fail "--json lines: $(cat batch.json)"
! grep -q '^{' batch.log || fail "JSON on standard error"
[ "$(jq -r 'select(.status == "failed") | .input' batch.json)" = "targets/broken.wav" ] || fail "failed file in JSON: $(cat batch.json)"
[ "$(jq -r 'select(.status == "ok") | .settings.threshold_db' batch.json | sort -u | wc -l)" -eq 2 ] || fail "one threshold for two files: $(cat batch.json)"
for f in whisper louder; do
  within "$(loudness_of targets-out/$f.wav)" -24 0.1 || fail "$f at -24 LUFS: $(loudness_of targets-out/$f.wav)"
  [ "$(jq -r "select(.input == \"targets/$f.wav\") | .settings.output_gain_db" batch.json)" = -1 ] || fail "--output-gain -1: $(cat batch.json)"
done

# Tags: a FLAC tagged by metaflac, with a front cover, keeps its fields (non-ASCII and several values
# in one among them) and its picture in MP3 and FLAC, read back by tools that are not TagLib (mutagen,
# metaflac); its stale loudness tags are dropped, --replaygain writes the output's own, --no-tags none.
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0\x0cIDATx\x9cc\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef\0\0\0\0IEND\xaeB`\x82' > cover.png
cp song.flac tagged.flac
metaflac --set-tag="TITLE=Café – 東京" --set-tag=ARTIST=One --set-tag=ARTIST=Two --set-tag=ALBUM=Album --set-tag=TRACKNUMBER=3 \
  --set-tag=DATE=2024 --set-tag=GENRE=Rock --set-tag="REPLAYGAIN_TRACK_GAIN=-7.00 dB" --set-tag=R128_TRACK_GAIN=-1200 \
  --import-picture-from="3|image/png|Front||cover.png" tagged.flac
"$render" tagged.flac tagged.mp3 2> tagged-mp3.log
! grep -v 'MP3 decoders can clip it$' tagged-mp3.log | grep -q 'warning' || fail "tags to MP3 warned: $(cat tagged-mp3.log)"
/usr/bin/python3 - tagged.mp3 cover.png << 'EOF' || fail "the MP3's ID3 tag, as mutagen reads it, is not the FLAC's"
import sys, mutagen.id3
tag = mutagen.id3.ID3(sys.argv[1])
assert tag.version[:2] == (2, 4), tag.version
for frame, text in [("TIT2", ["Café – 東京"]), ("TPE1", ["One", "Two"]), ("TALB", ["Album"]), ("TRCK", ["3"]), ("TCON", ["Rock"])]:
    assert tag[frame].text == text, (frame, tag[frame].text)
assert str(tag["TDRC"].text[0]) == "2024", tag["TDRC"].text
assert not [f for f in tag.getall("TXXX") if f.desc.upper().startswith(("REPLAYGAIN", "R128"))], tag.getall("TXXX")
pictures = tag.getall("APIC")
assert len(pictures) == 1, pictures
assert (pictures[0].type, pictures[0].mime, pictures[0].desc) == (3, "image/png", "Front"), pictures[0]
assert pictures[0].data == open(sys.argv[2], "rb").read()
EOF
# The tag in front leaves the MP3's gapless length as it was.
"$render" --quiet --mix 0 --no-tags tagged.mp3 tagged-back.wav
[ "$(soxi -s tagged-back.wav)" -eq "$(soxi -s song.wav)" ] || fail "tagged MP3 round trip: $(soxi -s tagged-back.wav) samples, not $(soxi -s song.wav)"
"$render" --quiet --json --replaygain tagged.flac tagged-out.flac > tagged.json
metaflac --export-tags-to=- tagged-out.flac > tagged-out.tags
for line in "TITLE=Café – 東京" ARTIST=One ARTIST=Two ALBUM=Album TRACKNUMBER=3 DATE=2024 GENRE=Rock; do
  grep -qxF "$line" tagged-out.tags || fail "FLAC to FLAC lost '$line': $(cat tagged-out.tags)"
done
! grep -q '^R128_' tagged-out.tags && ! grep -qx 'REPLAYGAIN_TRACK_GAIN=-7.00 dB' tagged-out.tags || fail "stale loudness tags kept: $(cat tagged-out.tags)"
gain=$(sed -nE 's/^REPLAYGAIN_TRACK_GAIN=(-?[0-9]+\.[0-9]{2}) dB$/\1/p' tagged-out.tags)
[ -n "$gain" ] && within "$gain" "$(jq -r '-18 - .out.integrated_lufs' tagged.json)" 0.0051 \
  || fail "REPLAYGAIN_TRACK_GAIN '$gain' is not -18 LUFS less the output's $(jq -r .out.integrated_lufs tagged.json)"
grep -qE '^REPLAYGAIN_TRACK_PEAK=[0-9]+\.[0-9]{6}$' tagged-out.tags || fail "no REPLAYGAIN_TRACK_PEAK: $(cat tagged-out.tags)"
metaflac --export-picture-to=picture.png tagged-out.flac && cmp picture.png cover.png || fail "the FLAC's picture changed"
metaflac --list --block-type=PICTURE tagged-out.flac > picture.txt
grep -q 'type: 3 ' picture.txt && grep -q 'MIME type: image/png' picture.txt && grep -q 'description: Front' picture.txt \
  || fail "picture block: $(cat picture.txt)"
"$render" --quiet --no-tags tagged.flac no-tags.flac
[ -z "$(metaflac --export-tags-to=- no-tags.flac)" ] && ! metaflac --list --block-type=PICTURE no-tags.flac | grep -q . || fail "--no-tags wrote tags"
# Delivery rules: the MP3 as decoded reads the podcast rule, and the summary says it was measured so.
"$render" --delivery podcast song.wav podcast.mp3 2> podcast.log
grep -Eq ' -> out \(decoded\) -16\.0 LUFS, -[0-9.]+ dBTP, .*; delivery limiter at -[0-9.]+ dBTP, gain -?[0-9.]+ dB \(for -16\.0 LUFS, -[0-9.]+ dBTP, [0-9]+ passes' podcast.log \
  || fail "podcast summary: $(cat podcast.log)"
"$render" --quiet --analyze --json podcast.mp3 > podcast.json
within "$(jq -r .in.integrated_lufs podcast.json)" -16 0.1 || fail "podcast MP3 reads $(jq -r .in.integrated_lufs podcast.json) LUFS"
awk -v p="$(jq -r .in.true_peak_dbtp podcast.json)" 'BEGIN { exit !(p <= -1) }' || fail "podcast MP3 true peak $(jq -r .in.true_peak_dbtp podcast.json) dBTP"
# A podcast MP3 of pink noise, whose loudness the encoder moves by half a LU: the codec's effect,
# estimated on excerpts first, lets the one full encode meet the rule, by our decoder and ffmpeg's.
sox -R -n -r 48000 -c 2 -b 24 talk.wav synth 30 pinknoise vol 0.95 tremolo 2 100 2> /dev/null
"$render" --quiet --json --delivery podcast talk.wav talk.mp3 > talk.json 2> talk.log || fail "podcast MP3 of noise: $(cat talk.log)"
[ "$(jq -r .renders talk.json)" = 1 ] || fail "podcast MP3 of noise took $(jq -r .renders talk.json) full encodes"
within "$(jq -r .out.integrated_lufs talk.json)" -16 0.1 && awk -v p="$(jq -r .out.true_peak_dbtp talk.json)" 'BEGIN { exit !(p <= -1) }' \
  || fail "podcast MP3 of noise reads $(jq -c .out talk.json)"
if command -v ffmpeg > /dev/null; then
  ffmpeg -nostats -hide_banner -i talk.mp3 -af ebur128=peak=true -f null - 2> talk.ebur128 < /dev/null
  within "$(sed -nE 's/^ +I: +(-?[0-9.]+) .*/\1/p' talk.ebur128 | tail -n 1)" -16 0.1 \
    && awk -v p="$(sed -nE 's/^ +Peak: +(-?[0-9.]+) .*/\1/p' talk.ebur128 | tail -n 1)" 'BEGIN { exit !(p != "" && p <= -1) }' \
    || fail "ffmpeg reads the podcast MP3 of noise as $(grep -E '^ +(I|Peak):' talk.ebur128 | tr -s ' ')"
fi
rm talk.wav talk.mp3
# Every delivery keeps its rule. Resampled integers with a ceiling: the search's passes at unity
# gain go over full scale once resampled, which the lower gain delivered does not, and still the
# first file delivered meets the rule, read by sox and, where present, ffmpeg as well.
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a <= b) }'; }
has_ffmpeg() { command -v ffmpeg > /dev/null; }
ffmpeg_ebur128() { ffmpeg -nostats -hide_banner -i "$1" -af ebur128=peak=true -f null - 2>&1 | sed -nE "s/^ +$2: +(-?[0-9.]+) .*/\1/p" | tail -n 1; }
sox -R -n -r 44100 -c 2 -b 24 drums.wav synth 30 pinknoise vol 0.95 tremolo 2 100 2> /dev/null
sox -R -n -r 48000 -c 2 -b 24 drums48.wav synth 30 pinknoise vol 0.95 tremolo 2 100 2> /dev/null
for delivery in "drums.wav 48000 24" "drums48.wav 44100 24" "drums.wav 96000 16"; do
  read -r input rate bits <<< "$delivery"
  "$render" --quiet --delivery streaming --rate "$rate" --bits "$bits" "$input" delivered.wav 2> delivered.log \
    || fail "streaming from $input at $rate Hz, $bits bits: $(cat delivered.log)"
  [ "$(soxi -r delivered.wav 2> /dev/null)" = "$rate" ] && [ "$(soxi -b delivered.wav 2> /dev/null)" = "$bits" ] || fail "$delivery: wrote $(soxi delivered.wav)"
  at_most "$(sox delivered.wav -n stats 2>&1 | sed -nE 's/^Pk lev dB +(-?[0-9.]+).*/\1/p')" -1 || fail "$delivery: sox reads a sample peak over -1 dBFS"
  "$render" --quiet --analyze --json delivered.wav > delivered.json
  within "$(jq -r .in.integrated_lufs delivered.json)" -14 0.1 && at_most "$(jq -r .in.true_peak_dbtp delivered.json)" -1 \
    || fail "$delivery: reads $(jq -c .in delivered.json)"
  if has_ffmpeg; then
    within "$(ffmpeg_ebur128 delivered.wav I)" -14 0.1 && at_most "$(ffmpeg_ebur128 delivered.wav Peak)" -1 \
      || fail "$delivery: ffmpeg reads $(ffmpeg_ebur128 delivered.wav I) LUFS, $(ffmpeg_ebur128 delivered.wav Peak) dBTP"
  fi
  rm delivered.wav
done
# A clip shorter than a gating block has no integrated loudness; a ceiling alone still corrects its MP3.
sox -R -n -r 44100 -c 2 -b 16 sting.wav synth 0.35 pinknoise vol 0.5 2> /dev/null
"$render" --quiet --max-true-peak -1 --threshold -12 sting.wav sting.mp3 2> sting.log || fail "a short clip with a ceiling: $(cat sting.log)"
at_most "$("$render" --quiet --analyze --json sting.mp3 | jq -r .in.true_peak_dbtp)" -1 || fail "the short MP3 peaks over -1 dBTP"
if has_ffmpeg; then
  at_most "$(ffmpeg_ebur128 sting.mp3 Peak)" -0.9 || fail "ffmpeg reads the short MP3's true peak at $(ffmpeg_ebur128 sting.mp3 Peak) dBTP"
fi
# A DC offset caps how loud the ceiling lets the limiter go, here near -14 LUFS: the rule is met
# within its 0.1 LU, or the loudest reachable it names lies further than that from the target.
sox -R -n -r 44100 -c 2 -b 24 offset.wav synth 10 pinknoise vol 0.365 dcshift 0.31 2> /dev/null
status=0
"$render" --quiet --delivery streaming offset.wav offset-out.wav 2> offset.log || status=$?
if [ "$status" -eq 0 ]; then
  "$render" --quiet --analyze --json offset-out.wav > offset.json
  within "$(jq -r .in.integrated_lufs offset.json)" -14 0.1 && at_most "$(jq -r .in.true_peak_dbtp offset.json)" -1 \
    || fail "DC offset delivered: $(jq -c .in offset.json)"
else
  reach=$(sed -nE 's/.* reach (-[0-9.]+) LUFS at most.*/\1/p' offset.log)
  at_most "$reach" -14.1 || fail "DC offset: $(cat offset.log)"
fi
# Opus is measured as players decode it, at 48 kHz, whatever rate it was coded at.
sox -R -n -r 16000 -c 1 -b 16 speech16k.wav synth 20 pinknoise vol 0.3 tremolo 3 90 2> /dev/null
"$render" --quiet --delivery podcast speech16k.wav speech16k.opus
read -r opus_rate opus_lufs opus_peak <<< "$("$render" --quiet --analyze --json speech16k.opus | jq -r '[.sample_rate, .in.integrated_lufs, .in.true_peak_dbtp] | @tsv')"
awk -v r="$opus_rate" 'BEGIN { exit !(r == 48000) }' && within "$opus_lufs" -16 0.1 && awk -v p="$opus_peak" 'BEGIN { exit !(p <= -1) }' \
  || fail "16 kHz Opus read back at $opus_rate Hz: $opus_lufs LUFS, $opus_peak dBTP"
if command -v ffmpeg > /dev/null; then
  read -r ff_lufs ff_peak <<< "$(ffmpeg -hide_banner -nostats -i speech16k.opus -af ebur128=peak=true -f null - 2>&1 | awk '/I:/ { i = $2 } /Peak:/ { p = $2 } END { print i, p }')"
  within "$ff_lufs" -16 0.1 && awk -v p="$ff_peak" 'BEGIN { exit !(p <= -1) }' || fail "16 kHz Opus by ffmpeg: $ff_lufs LUFS, $ff_peak dBTP"
fi
# A lossy miss aimed again and out of reach there speaks of the rule asked for, the figures read
# to two decimals, and the aimed values after it.
status=0
"$render" --quiet --delivery streaming --bitrate 32 offset.wav offset.opus 2> offset-opus.log || status=$?
if [ "$status" -ne 0 ]; then
  LC_ALL=C grep -Eq '^corvane-render: offset.wav: -14\.0 LUFS, at most -1\.0 dBTP is out of reach as written: the (render|last of [0-9] renders) read -[0-9]+\.[0-9]{2} LUFS, [-+][0-9]+\.[0-9]{2} dBTP decoded(; aimed again at .*)?; nothing written; another --bitrate may reach it$' offset-opus.log \
    || fail "Opus miss: $(cat offset-opus.log)"
fi
# The audio inside a video, and AAC: taken alone into an audio output, its length the container's
# to the sample, its loudness as ffmpeg reads it; --stream picks a track as ffprobe numbers them;
# each file that cannot be rendered is one line, status 1, nothing written.
if has_ffmpeg; then
  ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
  ff -f lavfi -i testsrc=s=320x240:r=25:d=6 -f lavfi -i "anoisesrc=c=pink:r=48000:a=0.3:d=6" -c:v libx264 -c:a aac talk.mp4
  ff -f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i "sine=f=440:r=48000:d=3" -f lavfi -i "sine=f=880:r=44100:d=3" \
     -map 0 -map 1 -map 2 -c:v libvpx-vp9 -c:a:0 libopus -c:a:1 flac film.mkv
  ff -f lavfi -i testsrc=s=320x240:r=25:d=1 -c:v libx264 silent.mp4
  ff -f lavfi -i "sine=f=440:r=48000:d=2" -c:a aac -encryption_scheme cenc-aes-ctr \
     -encryption_key 76a6c65c5ea762046bd749a2e632ccbb -encryption_kid a7e61c373e219033c21091fa607bf3b8 drm.m4a
  ff -i talk.mp4 -c copy -movflags +faststart talk-fast.mp4
  head -c "$(( $(stat -c %s talk-fast.mp4) / 2 ))" talk-fast.mp4 > talk-cut.mp4
  head -c "$(( $(stat -c %s talk.mp4) / 2 ))" talk.mp4 > talk-no-index.mp4
  "$render" --quiet --delivery podcast talk.mp4 talk.flac 2> talk.log || fail "podcast from a video: $(cat talk.log)"
  [ "$(soxi -s talk.flac)" -eq 288000 ] || fail "the video's audio rendered to $(soxi -s talk.flac) samples, not 288000"
  within "$(ffmpeg_ebur128 talk.flac I)" -16 0.1 && at_most "$(ffmpeg_ebur128 talk.flac Peak)" -1 \
    || fail "the video's audio delivered at $(ffmpeg_ebur128 talk.flac I) LUFS, $(ffmpeg_ebur128 talk.flac Peak) dBTP by ffmpeg"
  within "$(loudness_of talk.mp4)" "$(ffmpeg_ebur128 talk.mp4 I)" 0.1 || fail "talk.mp4 reads $(loudness_of talk.mp4) LUFS, ffmpeg $(ffmpeg_ebur128 talk.mp4 I)"
  "$render" --quiet --stream 2 film.mkv second.wav && [ "$(soxi -r second.wav)" = 44100 ] || fail "--stream 2: $(soxi second.wav)"
  "$render" --quiet --analyze --json --stream 2 film.mkv | jq -e ".sample_rate == 44100" > /dev/null || fail "--stream 2 analysed"
  expect 1 'silent.mp4: has no audio stream \(its streams: 0 video\)$' silent.mp4 out.wav
  expect 1 'film.mkv: has no stream 7 \(its streams: 0 video, 1 audio, 2 audio\)$' --stream 7 film.mkv out.wav
  expect 1 'film.mkv: stream 0 is video, not audio' --stream 0 film.mkv out.flac
  expect 1 'song.wav: has no stream 1 \(its streams: 0 audio\)$' --stream 1 song.wav out.wav
  expect 1 'drm.m4a: is encrypted \(DRM protected\)' drm.m4a out.wav
  expect 1 'talk-cut.mp4: truncated' --delivery podcast talk-cut.mp4 out.mp3
  expect 1 'talk-no-index.mp4: truncated or damaged: its MP4 index \(the moov box\) cannot be read$' talk-no-index.mp4 out.flac
  expect 2 '--stream: -1 is out of range \(0 to 65535\)$' --stream -1 talk.mp4 out.wav
  status=0; "$render" --check --delivery podcast talk.mp4 > check-video.log 2>&1 || status=$?
  [ "$status" -eq 1 ] && grep -q FAIL check-video.log || fail "--check of a video's audio: status $status, $(cat check-video.log)"
  # Written back into a video: every other stream copied packet for packet, the new audio at the
  # replaced one's index (AAC in MP4, Opus in MKV), meeting the rule as ffmpeg reads it; M4A's length
  # held by its edit list; a codec or stream the container cannot hold refused, nothing written.
  video_md5() { ffmpeg -nostdin -v error -i "$1" -map 0 -map "-0:$2" -c copy -f md5 -; }
  codecs() { ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$1" | tr '\n' ' '; }
  # A noise of fixed seed: AAC's effect on a noise's loudness moves by a few hundredths with the gain.
  ff -f lavfi -i testsrc=s=320x240:r=25:d=6 -f lavfi -i "anoisesrc=c=pink:r=48000:a=0.3:d=6:seed=1" -c:v libx264 -c:a aac talk-seeded.mp4
  "$render" --quiet --delivery podcast talk-seeded.mp4 talk-out.mp4 2> talk-out.log || fail "podcast into a video: $(cat talk-out.log)"
  [ "$(video_md5 talk-out.mp4 a:0)" = "$(video_md5 talk-seeded.mp4 a:0)" ] || fail "talk-out.mp4: the video's packets changed"
  [ "$(codecs talk-out.mp4)" = "h264 aac " ] || fail "talk-out.mp4 holds $(codecs talk-out.mp4)"
  within "$(ffmpeg_ebur128 talk-out.mp4 I)" -16 0.2 && at_most "$(ffmpeg_ebur128 talk-out.mp4 Peak)" -1 \
    || fail "talk-out.mp4 delivered at $(ffmpeg_ebur128 talk-out.mp4 I) LUFS, $(ffmpeg_ebur128 talk-out.mp4 Peak) dBTP by ffmpeg"
  "$render" --quiet --stream 2 --delivery podcast film.mkv film-out.mkv || fail "--stream 2 into a video"
  [ "$(codecs film-out.mkv)" = "vp9 opus opus " ] || fail "film-out.mkv holds $(codecs film-out.mkv)"
  [ "$(video_md5 film-out.mkv 2)" = "$(video_md5 film.mkv 2)" ] || fail "film-out.mkv: the streams not rendered changed"
  "$render" --quiet --delivery podcast talk-seeded.mp4 talk.m4a || fail "podcast M4A"
  [ "$(ffprobe -v error -show_entries stream=codec_name,duration_ts -of csv=p=0 talk.m4a)" = "aac,288000" ] \
    || fail "talk.m4a: $(ffprobe -v error -show_entries stream=codec_name,duration_ts -of csv=p=0 talk.m4a)"
  within "$(ffmpeg_ebur128 talk.m4a I)" -16 0.2 && at_most "$(ffmpeg_ebur128 talk.m4a Peak)" -1 \
    || fail "talk.m4a delivered at $(ffmpeg_ebur128 talk.m4a I) LUFS, $(ffmpeg_ebur128 talk.m4a Peak) dBTP by ffmpeg"
  printf '1\n00:00:00,500 --> 00:00:01,500\nHello\n' > hello.srt
  ff -i talk.mp4 -i hello.srt -map 0 -map 1 -c copy -c:s mov_text titled.mp4
  expect 1 'out.mkv: its stream 2, subtitle \(mov_text\), cannot go into Matroska$' titled.mp4 out.mkv
  expect 2 '--audio-codec: AAC cannot go into WebM \(Opus only\)$' --audio-codec aac talk.mp4 out.webm
  expect 2 '--audio-codec: applies to video output only' --audio-codec opus talk.mp4 out.m4a
  rm talk.flac second.wav talk-out.mp4 film-out.mkv talk.m4a talk-seeded.mp4
fi
# Albums: an unreadable file fails the set and nothing is written; otherwise one setting for every
# file, an album line last, and an album object after the files' JSON lines.
mkdir album-in album-out && cp whisper.wav targets/louder.wav album-in/
cp text.wav album-in/broken.wav
status=0
"$render" --album --target-lufs -20 --out-dir album-out album-in/* 2> album.log || status=$?
[ "$status" -eq 1 ] && grep -q '^corvane-render: album-in/broken.wav: not an audio file' album.log && [ -z "$(ls album-out)" ] \
  || fail "album with a broken file: status $status, $(cat album.log), wrote $(ls album-out)"
rm album-in/broken.wav
"$render" --album --json -j 2 --delivery ebu-r128 --out-dir album-out album-in/* > album.json 2> album.log
[ "$(wc -l < album.json)" -eq 3 ] && [ "$(tail -n 1 album.json | jq -r .album.status)" = ok ] && [ "$(tail -n 1 album.json | jq -r .album.renders)" -eq 1 ] \
  || fail "album JSON: $(cat album.json)"
[ "$(head -n 2 album.json | jq -r '[.limiter, .settings.limiter_ceiling_db, .settings.output_gain_db] | @tsv' | sort -u | wc -l)" -eq 1 ] \
  && [ "$(tail -n 1 album.json | jq -r .album.limiter)" = delivery ] || fail "album: not one ceiling and gain: $(cat album.json)"
within "$(tail -n 1 album.json | jq -r .album.integrated_lufs)" -23 0.1 || fail "album loudness: $(cat album.json)"
tail -n 1 album.log | grep -Eq '^album: delivery limiter at -[0-9.]+ dBTP, gain -?[0-9.]+ dB; -23\.0 LUFS, -[0-9.]+ dBTP at the loudest, LRA [0-9.]+ LU; [0-9]+ passes$' \
  || fail "album line: $(cat album.log)"
# Outputs are checked before the first pass: one already there fails the set, naming it, and nothing
# is written. The same file named twice is a usage error. --replaygain adds one album gain to every
# file. --analyze refuses what a render would, and measures a lossy format as decoded.
mkdir album-some && cp whisper.wav album-some/louder.wav
status=0
"$render" --album --target-lufs -20 --out-dir album-some album-in/* 2> album-some.log || status=$?
[ "$status" -eq 1 ] && grep -q '^corvane-render: album-some/louder.wav: already exists (use --force to overwrite); the album is not rendered$' album-some.log \
  && [ "$(ls album-some)" = louder.wav ] && cmp -s whisper.wav album-some/louder.wav || fail "album over an output: status $status, $(cat album-some.log), $(ls album-some)"
expect 2 'album-in/./whisper.wav: is the same file as album-in/whisper.wav; name each file of an album once$' --album --analyze album-in/whisper.wav album-in/./whisper.wav
mkdir album-rg
"$render" --quiet --album --replaygain --format flac --target-lufs -20 --out-dir album-rg album-in/*
[ "$(metaflac --show-tag=REPLAYGAIN_ALBUM_GAIN album-rg/*.flac | sed 's/^.*=//' | sort -u | wc -l)" -eq 1 ] \
  && [ "$(metaflac --show-tag=REPLAYGAIN_TRACK_GAIN album-rg/*.flac | sed 's/^.*=//' | sort -u | wc -l)" -eq 2 ] \
  && [ "$(metaflac --show-tag=REPLAYGAIN_ALBUM_PEAK album-rg/*.flac | sed 's/^.*=//' | sort -u | wc -l)" -eq 1 ] \
  || fail "album ReplayGain: $(metaflac --export-tags-to=- album-rg/*.flac)"
# A lossy album keeps its rule as decoded, or fails: never "ok" off target.
mkdir album-mp3
"$render" --quiet --album --json --delivery podcast --format mp3 --out-dir album-mp3 album-in/* > album-mp3.json
[ "$(tail -n 1 album-mp3.json | jq -r .album.status)" = ok ] && within "$(tail -n 1 album-mp3.json | jq -r .album.integrated_lufs)" -16 0.1 \
  && at_most "$(tail -n 1 album-mp3.json | jq -r .album.true_peak_dbtp)" -1 || fail "MP3 album: $(cat album-mp3.json)"
if command -v ffmpeg > /dev/null; then
  joined=$(ffmpeg -hide_banner -nostats -i album-mp3/louder.mp3 -i album-mp3/whisper.mp3 -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1,ebur128' -f null - 2>&1 | awk '/I:/ { i = $2 } END { print i }')
  within "$joined" -16 0.2 || fail "MP3 album joined, by ffmpeg: $joined LUFS"
fi
expect 2 '--rate: Opus holds 8, 12, 16, 24 or 48 kHz, not 44.1 kHz$' --analyze --format opus --rate 44100 song.wav
expect 2 '--quality: give --bitrate or --quality, not both$' --analyze --format mp3 --quality 3 --bitrate 64 song.wav
expect 1 'song.wav: MP3 at 8 kHz takes 8 to 64 kbit/s, not 320$' --analyze --format mp3 --rate 8000 --bitrate 320 song.wav
"$render" --analyze --format mp3 --delivery podcast song.wav 2> analyze-mp3.log
grep -Eq ' -> out \(decoded\) -16\.0 LUFS, ' analyze-mp3.log || fail "--analyze of MP3: $(cat analyze-mp3.log)"

# --check: each file as it is, against the rule; a line per file, status 1 when any fails or cannot
# be read; nothing written. A folder of files checked -j 2 at a time; lossy files as decoded.
mkdir check-in
sox -n -r 44100 -c 2 -b 24 check-source.wav synth 6 pinknoise gain -20 2> /dev/null
"$render" --quiet --delivery podcast check-source.wav check-in/talk.flac
"$render" --quiet --delivery podcast check-source.wav check-in/talk.mp3
for i in $(seq 1 30); do cp check-in/talk.flac "check-in/copy-$i.flac"; done
: > check.out && : > check.err
files_before=$(find . | wc -l)
status=0
"$render" --check -j 2 --delivery podcast check-in/* > check.out 2> check.err || status=$?
[ "$status" -eq 0 ] && [ "$(grep -c '^PASS check-in/' check.out)" -eq 32 ] && [ ! -s check.err ] \
  || fail "--check of a folder: status $status, $(head -n 3 check.out) $(cat check.err)"
grep -Eq '^PASS check-in/talk.mp3: -1[56]\.[0-9] LUFS, ([0-9.]+ LU (under|over)|at) -16 ± 1; true peak -[0-9.]+ dBTP, ([0-9.]+ dB under|at) -1$' check.out \
  || fail "--check line: $(grep talk.mp3 check.out)"
status=0
"$render" --check -j 2 --delivery podcast check-in/* song.wav text.wav > check.out 2> check.err || status=$?
[ "$status" -eq 1 ] && [ "$(grep -c '^PASS ' check.out)" -eq 32 ] && [ "$(wc -l < check.out)" -eq 34 ] || fail "--check with failing files: status $status, $(grep -v '^PASS' check.out)"
grep -Eq '^FAIL song.wav: -?[0-9.]+ LUFS, [0-9.]+ LU over -16 ± 1; true peak \+[0-9.]+ dBTP, [0-9.]+ dB over -1$' check.out || fail "--check of a hot file: $(grep song.wav check.out)"
grep -q '^FAIL text.wav: cannot be checked: not an audio file that can be read$' check.out || fail "--check of a broken file: $(grep text.wav check.out)"
[ "$(find . | wc -l)" -eq "$files_before" ] || fail "--check wrote a file"
# -j prints in the order of the command line, the JSON too, however the threads finish: a long file
# first, the short ones after it done long before it.
sox -n -r 48000 -c 2 -b 24 check-long.wav synth 120 pinknoise gain -20 2> /dev/null
"$render" --check -j 4 --delivery podcast check-long.wav check-in/copy-{1..6}.flac song.wav > check-order.out 2> /dev/null || true
[ "$(cut -d' ' -f2 check-order.out | tr -d : | tr '\n' ' ')" = "check-long.wav $(printf 'check-in/copy-%d.flac ' 1 2 3 4 5 6)song.wav " ] \
  || fail "--check -j 4: lines out of the command line's order: $(cut -d: -f1 check-order.out | tr '\n' ' ')"
"$render" --check -j 4 --json --delivery podcast check-long.wav check-in/copy-{1..3}.flac 2> /dev/null > check-order.json || true
[ "$(jq -r .input check-order.json | tr '\n' ' ')" = "check-long.wav check-in/copy-1.flac check-in/copy-2.flac check-in/copy-3.flac " ] \
  || fail "--check -j 4 --json: out of order: $(jq -r .input check-order.json | tr '\n' ' ')"
# --check --album: the set as one programme, each file against the ceiling, a line for the set last.
mkdir album-check
sox -n -r 44100 -c 2 -b 24 album-check/a.wav synth 8 pinknoise gain -14 2> /dev/null
sox -n -r 44100 -c 2 -b 24 album-check/b.wav synth 8 pinknoise gain -22 2> /dev/null
"$render" --quiet --album --delivery podcast --out-dir album-check-out album-check/a.wav album-check/b.wav 2> /dev/null \
  || { mkdir album-check-out && "$render" --quiet --album --delivery podcast --out-dir album-check-out album-check/a.wav album-check/b.wav; }
status=0
"$render" --check --album --delivery podcast album-check-out/a.wav album-check-out/b.wav > album-check.out || status=$?
[ "$status" -eq 0 ] && [ "$(wc -l < album-check.out)" -eq 3 ] && tail -n 1 album-check.out | grep -Eq '^PASS album of 2 files: -1[56]\.[0-9] LUFS, ' \
  || fail "--check --album: status $status, $(cat album-check.out)"
status=0
"$render" --check --delivery podcast album-check-out/a.wav album-check-out/b.wav > album-alone.out || status=$?
[ "$status" -eq 1 ] || fail "the album's files alone should miss -16: $(cat album-alone.out)"
# --quiet keeps the failures only; --json gives a verdict and the reasons per file, the lines on standard error.
"$render" --check --quiet --target-lufs -16 --tolerance 0.5 check-in/talk.flac song.wav > check-quiet.out || true
[ "$(wc -l < check-quiet.out)" -eq 1 ] && grep -q '^FAIL song.wav: ' check-quiet.out || fail "--check --quiet: $(cat check-quiet.out)"
status=0
"$render" --check --json --delivery podcast --max-short-term -11 check-in/talk.flac song.wav text.wav > check.json 2> check-json.err || status=$?
[ "$status" -eq 1 ] && [ "$(wc -l < check.json)" -eq 3 ] && [ "$(grep -c '^FAIL ' check-json.err)" -eq 2 ] || fail "--check --json: status $status, $(cat check.json check-json.err)"
[ "$(jq -r 'select(.input == "check-in/talk.flac") | .verdict' check.json)" = pass ] \
  && [ "$(jq -r 'select(.input == "song.wav") | [.checks[].rule] | join(",")' check.json)" = integrated_loudness,true_peak,max_short_term ] \
  && [ "$(jq -r 'select(.input == "song.wav") | .reasons | length' check.json)" -ge 2 ] \
  && [ "$(jq -r 'select(.input == "text.wav") | .status + " " + .verdict' check.json)" = "failed fail" ] || fail "--check JSON: $(cat check.json)"
within "$(jq -r 'select(.input == "check-in/talk.flac") | .in.integrated_lufs' check.json)" -16 0.1 || fail "--check JSON figures: $(cat check.json)"
# ACX: RMS, peak and noise floor of a voice over room tone, and one channel layout across the files.
sox -n -r 44100 -c 1 -b 24 acx-room.wav synth 1 whitenoise vol 0.0005 2> /dev/null
sox -n -r 44100 -c 1 -b 24 acx-tone.wav synth 4 sine 200 vol 0.14 2> /dev/null
sox acx-room.wav acx-tone.wav acx-mono.wav && cp acx-mono.wav acx-mono2.wav && sox acx-mono.wav -c 2 acx-stereo.wav
"$render" --check --delivery acx acx-mono.wav > acx.out || fail "ACX voice: $(cat acx.out)"
grep -Eq '^PASS acx-mono.wav: RMS -21\.[0-9] dB, within -23 to -18; peak -17\.[0-9] dBFS, [0-9.]+ dB under -3; noise floor -7[0-9]\.[0-9] dB, [0-9.]+ dB under -60; mono$' acx.out || fail "ACX line: $(cat acx.out)"
status=0
"$render" --check --delivery acx -j 2 acx-mono.wav acx-stereo.wav acx-mono2.wav > acx.out || status=$?
[ "$status" -eq 1 ] && [ "$(sed -n 2p acx.out)" = "FAIL acx-stereo.wav: stereo, where 2 of 3 files are mono" ] || fail "ACX layouts: status $status, $(cat acx.out)"
expect 2 '--check: needs a rule: ' --check song.wav
expect 2 '--out-dir: does not apply to --check, which measures the files as they are and writes nothing$' --check --delivery podcast --out-dir existing-dir song.wav
expect 2 '--threshold: does not apply to --check' --check --target-lufs -16 --threshold -3 song.wav
expect 2 '--tolerance: needs a loudness target' --check --delivery acx --tolerance 2 song.wav
expect 2 '--tolerance: applies to --check and --only-failing only' --tolerance 2 --delivery podcast song.wav out.wav
expect 2 '--delivery: acx sets its own levels: --target-lufs does not apply$' --delivery acx --target-lufs -20 song.wav out.mp3
# A render holds the loudest 3 s as it holds the ceiling: the spot's loud part comes down to the
# limit, the loudness to the target, and --check reads both so.
sox -n -r 48000 -c 2 -b 24 spot-base.wav synth 10 pinknoise gain -26 2> /dev/null
sox -n -r 48000 -c 2 -b 24 spot-loud.wav synth 4 pinknoise gain -10 2> /dev/null
sox spot-base.wav spot-loud.wav spot-base.wav spot.wav
"$render" --quiet --delivery podcast --max-short-term -11 spot.wav spot.mp3 || fail "spot under a short-term limit"
"$render" --check --delivery podcast --max-short-term -11 spot.mp3 > spot.out \
  && grep -Eq '^PASS spot.mp3: -1[56]\.[0-9] LUFS, .*; short-term max -1[12]\.[0-9]+ LUFS, ([0-9.]+ LU under|at) -11$' spot.out || fail "spot: $(cat spot.out)"
expect 2 '--max-short-term: cannot be given with --output-gain: it chooses the output gain$' --max-short-term -11 --output-gain -3 song.wav out.wav
# Rendered for ACX: an MP3 at 44.1 kHz whose RMS is the middle of ACX's window, which --check passes.
mkdir acx-out
"$render" --quiet --delivery acx --out-dir acx-out acx-mono.wav
"$render" --check --delivery acx acx-out/acx-mono.mp3 > acx-rendered.out \
  && grep -Eq '^PASS acx-out/acx-mono.mp3: RMS -20\.[456] dB, within -23 to -18; peak -[0-9.]+ dBFS, [0-9.]+ dB under -3' acx-rendered.out \
  && [ "$("$render" --check --json --delivery acx acx-out/acx-mono.mp3 2> /dev/null | jq -r .sample_rate)" = 44100 ] \
  || fail "ACX render: $(cat acx-rendered.out)"

# The limiter's work: none on a quiet file at threshold 0, said so in the summary and in JSON; the
# shares of the time in JSON as the summary gives them in percent.
"$render" --json --threshold 0 whisper.wav unlimited.wav > unlimited.json 2> unlimited.log
tail -n 1 unlimited.log | grep -Eq '^  no limiting; LRA [0-9.]+ -> [0-9.]+ LU$' \
  && [ "$(jq -c '[.limiting.limited, .limiting.share_above_0_1_db, .limiting.longest_above_1_db]' unlimited.json)" = "[false,0,null]" ] \
  || fail "no limiting: $(cat unlimited.log) $(cat unlimited.json)"
"$render" --json song.wav limited.wav > limited.json 2> limited.log
share=$(jq -r '.limiting.share_above_3_db * 100' limited.json)
grep -Eq "over 3 dB $(printf '%.1f' "$share")%" limited.log && [ "$(jq -r .limiting.limited limited.json)" = true ] \
  || fail "limiting in JSON ($share) and in the summary: $(cat limited.log)"

# The loudness log: its options' errors before any pass, nothing written then; a row per 100 ms of the
# input, CSV or JSON; one per file in a folder; an album's in one file, each row naming its file.
echo "keep me" > taken.csv
expect 2 "--loudness-log: 'log.txt' is not named .csv or .json$" --loudness-log log.txt song.wav out.wav
expect 2 '--loudness-log: one FILE for several INPUTs; use --loudness-log-dir DIR, or --album$' --loudness-log l.csv --out-dir existing-dir song.wav song24.wav
expect 2 '--no-loudness: --loudness-log needs the loudness measured$' --no-loudness --loudness-log l.csv song.wav out.wav
expect 1 'no-such-dir/log.csv: cannot create a file in no-such-dir: ' --loudness-log no-such-dir/log.csv song.wav out.wav
expect 1 'taken.csv: already exists \(use --force to overwrite\)$' --loudness-log taken.csv song.wav out.wav
mkdir folder.csv
expect 1 'folder.csv: is a folder$' --force --loudness-log folder.csv song.wav out.wav
cp song.wav song-in.csv
expect 1 'song-in.csv: is an input file; choose another log$' --force --loudness-log song-in.csv song-in.csv out.wav
expect 1 'same.csv: is an output too; choose another log$' --loudness-log same.csv song.wav same.csv
expect 1 './same.csv: is an output too; choose another log$' --force --loudness-log ./same.csv song.wav same.csv
[ ! -e same.csv ] || fail "a log named as the output left a file"
expect 1 'no-such-dir: no such folder$' --loudness-log-dir no-such-dir --out-dir existing-dir song.wav
[ "$(cat taken.csv)" = "keep me" ] || fail "an existing log was touched"
"$render" --quiet song.wav logged.wav --loudness-log logged.csv
cmp logged.wav plain.wav || fail "a render with a log wrote other audio"
[ "$(head -n 1 logged.csv)" = "time_s,input_momentary_lufs,input_short_term_lufs,output_momentary_lufs,output_short_term_lufs,gain_reduction_db,output_sample_peak_dbfs,output_true_peak_dbtp" ] \
  && [ "$(tail -n +2 logged.csv | wc -l)" -eq 40 ] && [ "$(tail -n 1 logged.csv | cut -d, -f1)" = "4.000" ] || fail "CSV log: $(head -n 3 logged.csv)"
"$render" --quiet --force --analyze --rate 48000 tone.wav --loudness-log tone-log.json
[ "$(jq '.files[0].time_s | length' tone-log.json)" -eq 11 ] && [ "$(jq -r '.files[0].time_s[-1]' tone-log.json)" = 1 ] \
  && [ "$(jq -r '.files[0].output' tone-log.json)" = null ] || fail "JSON log of 44101 samples: $(head -c 300 tone-log.json)"
mkdir logs batch-logged
"$render" --quiet --out-dir batch-logged --loudness-log-dir logs song.wav mono.aiff
[ "$(ls logs | tr '\n' ' ')" = "mono.csv song.csv " ] || fail "--loudness-log-dir wrote $(ls logs)"
mkdir album-logged
"$render" --quiet --album --threshold -9 --out-dir album-logged --loudness-log album-log.csv song.wav mono.aiff
[ "$(cut -d, -f1 album-log.csv | sort | uniq -c | awk '{ print $2 ":" $1 }' | tr '\n' ' ')" = "file:1 mono.aiff:40 song.wav:40 " ] \
  || fail "album log: $(cut -d, -f1 album-log.csv | uniq -c)"

# The log against ffmpeg's ebur128 frame log of the written file: short-term and momentary within
# 0.1 LU wherever both read a level. ffmpeg logs every 100 ms, at the end of each block (t = 0.0999
# is the first), and -120.7 until its window is full; our windows count silence before the start.
if has_ffmpeg; then
  "$render" --quiet --threshold -9 --rate 48000 drums.wav drums-out.wav --loudness-log drums.csv
  ffmpeg -nostats -hide_banner -v verbose -i drums-out.wav -af ebur128=framelog=verbose -f null - 2>&1 < /dev/null \
    | sed -nE 's/.*\] t: *([0-9.]+) +TARGET.* M: *(-?[0-9.]+) S: *(-?[0-9.]+) .*/\1 \2 \3/p' > drums-ffmpeg.txt
  agreement=$(awk -F'[ ,]' '
    NR == FNR { t = sprintf ("%.1f", $1); m[t] = $2; s[t] = $3; next }
    FNR > 1 { t = sprintf ("%.1f", $1)
      if ((t in s) && $5 != "" && s[t] > -120) { d = $5 - s[t]; d = d < 0 ? -d : d; worst_s = d > worst_s ? d : worst_s; n_s++ }
      if ((t in m) && $4 != "" && m[t] > -120) { d = $4 - m[t]; d = d < 0 ? -d : d; worst_m = d > worst_m ? d : worst_m; n_m++ } }
    END { printf "%d %.3f %d %.3f\n", n_s, worst_s, n_m, worst_m }' drums-ffmpeg.txt drums.csv)
  read -r n_short worst_short n_momentary worst_momentary <<< "$agreement"
  [ "$n_short" -ge 270 ] && [ "$n_momentary" -ge 290 ] && at_most "$worst_short" 0.1 && at_most "$worst_momentary" 0.1 \
    || fail "the log against ffmpeg: $n_short short-term blocks differ by $worst_short LU at most, $n_momentary momentary by $worst_momentary"
  # A lossy delivery's log is of the file as written: against ffmpeg's frame log of the MP3 itself.
  sox -R -n -r 44100 -c 1 -b 16 speech.wav synth 30 pinknoise tremolo 3 90 gain -12 2> /dev/null
  "$render" --quiet --delivery podcast --bitrate 64 --loudness-log speech.csv speech.wav speech.mp3
  ffmpeg -nostats -hide_banner -v verbose -i speech.mp3 -af ebur128=framelog=verbose -f null - 2>&1 < /dev/null \
    | sed -nE 's/.*\] t: *([0-9.]+) +TARGET.* M: *(-?[0-9.]+) S: *(-?[0-9.]+) .*/\1 \2 \3/p' > speech-ffmpeg.txt
  agreement=$(awk -F'[ ,]' '
    NR == FNR { t = sprintf ("%.1f", $1); s[t] = $3; next }
    FNR > 1 { t = sprintf ("%.1f", $1)
      if ((t in s) && $5 != "" && s[t] > -120) { d = $5 - s[t]; d = d < 0 ? -d : d; worst = d > worst ? d : worst; n++ } }
    END { printf "%d %.3f\n", n, worst }' speech-ffmpeg.txt speech.csv)
  read -r n_short worst_short <<< "$agreement"
  [ "$n_short" -ge 270 ] && at_most "$worst_short" 0.1 || fail "the MP3's log against ffmpeg's of the MP3: $n_short blocks, $worst_short LU apart at most"
else
  echo "SKIP: the loudness log against ffmpeg (no ffmpeg)"
fi

# Pictures: --plot draws the render as PNG or SVG (valid XML), written atomically like every output
# and checked before the first pass; --analyze draws it and writes nothing else; --plot-dir names one
# per file after its output; --album draws one of the set.
expect 2 "--plot: 'song.jpg' is not a .png or .svg file name$" --plot song.jpg song.wav out.wav
expect 2 '--plot: draws one render; with several INPUTs give --album, or --plot-dir DIR for one each$' --plot p.png --analyze song.wav song24.wav
expect 2 '--plot-size: 100x100 is out of range \(640x360 to 3840x2160\)$' --plot p.png --plot-size 100x100 song.wav out.wav
expect 2 "--plot-size: '800' is not WIDTHxHEIGHT in pixels \(such as 1600x900\)$" --plot p.png --plot-size 800 song.wav out.wav
expect 2 '--plot-size: needs --plot FILE or --plot-dir DIR$' --plot-size 800x450 song.wav out.wav
echo "keep me" > taken.png
expect 1 'taken.png: already exists \(use --force to overwrite\)$' --plot taken.png song.wav out.wav
ln song.wav song-link.png
expect 1 'song-link.png: is an input file; name the picture another way$' --force --plot song-link.png song.wav out.wav
expect 1 'no-such-folder/p.png: cannot be written: no such folder$' --plot no-such-folder/p.png song.wav out.wav
[ "$(cat taken.png)" = "keep me" ] || fail "an existing picture was replaced"
"$render" --quiet --delivery streaming --plot song.png song.wav plotted.wav
file song.png | grep -q 'PNG image data, 1600 x 900' || fail "--plot: $(file song.png)"
"$render" --quiet --delivery streaming song.wav unplotted.wav
cmp -s plotted.wav unplotted.wav || fail "--plot changed the rendered audio"
mkdir analyzed && cp song.wav analyzed/
(cd analyzed && "$render" --quiet --analyze --plot song.svg --plot-size 800x450 song.wav)
[ "$(ls analyzed)" = "$(printf 'song.svg\nsong.wav')" ] || fail "--analyze --plot wrote $(ls analyzed)"
python3 -c 'import sys, xml.etree.ElementTree as e; r = e.parse(sys.argv[1]).getroot(); assert r.tag.endswith("svg") and r.get("width") == "800", r.attrib' analyzed/song.svg \
  || fail "--plot SVG is not an 800-wide SVG document"
grep -q '>song.wav<' analyzed/song.svg || fail "--plot SVG lacks the file's name"
mkdir pictures plotted
"$render" --quiet --plot-dir pictures --plot-size 800x450 --out-dir plotted --format flac song.wav mono.aiff
[ "$(ls pictures)" = "$(printf 'mono.png\nsong.png')" ] && file pictures/mono.png | grep -q '800 x 450' || fail "--plot-dir wrote $(ls pictures)"
"$render" --quiet --album --analyze --plot album.svg album-in/*
[ "$(grep -c '<text[^>]*>[0-9]*\. ' album.svg)" -eq 2 ] || fail "the album's picture does not name its 2 files: $(grep -o '<text[^>]*>[^<]*' album.svg)"
# What the picture shows of the render: the gain reduction said is the summary's largest, the
# curves are named, and a quiet tone is not limited.
"$render" --plot song-gr.svg song.wav song-gr.wav 2> song-gr.log
drawn=$(grep -oE '>largest [0-9.]+ dB<' song-gr.svg | grep -oE '[0-9.]+')
said=$(grep -oE 'largest gain reduction [0-9.]+ dB' song-gr.log | grep -oE '[0-9.]+')
within "$drawn" "$said" 0.2 || fail "the picture's gain reduction $drawn dB, the summary's $said dB"
grep -q '>output<' song-gr.svg && grep -q '>input<' song-gr.svg || fail "the picture's curves are not named"
"$render" --quiet --threshold 0 --plot tone.svg tone.wav tone-plotted.wav
grep -q '>no gain reduction<' tone.svg || fail "a tone under the threshold drew gain reduction"


# Progress: none into a pipe, a summary per file (its figures, then the limiting); none at all with
# --quiet; redrawn with \r on a terminal.
"$render" song.wav piped.wav 2> piped.log
[ "$(wc -l < piped.log)" -eq 2 ] && ! grep -q $'\r' piped.log || fail "stderr into a pipe: $(cat -A piped.log)"
head -n 1 piped.log | grep -Eq '^song.wav -> piped.wav: 0:04.0, stereo 44100 Hz; peak in [0-9.]+ dBFS, out -?[0-9.]+ dBFS; in -?[0-9.]+ LUFS, [-+][0-9.]+ dBTP -> out -?[0-9.]+ LUFS, [-+][0-9.]+ dBTP, LRA [0-9.]+ LU; gain in to out [-+]?[0-9.]+ dB; largest gain reduction [0-9.]+ dB, mean [0-9.]+ dB; [0-9.]+x real time' \
  || fail "summary: $(cat piped.log)"
tail -n 1 piped.log | grep -Eq '^  limiting over 0\.1 dB [0-9.]+% of the time, over 1 dB [0-9.]+%, over 3 dB [0-9.]+%; longest over 1 dB [0-9.]+ s from 0:[0-9.]+; LRA [0-9.]+ -> [0-9.]+ LU$' \
  || fail "limiting line: $(cat piped.log)"
"$render" --quiet song.wav quiet.wav 2> quiet.log
[ ! -s quiet.log ] || fail "--quiet printed: $(cat quiet.log)"
script -qec "'$render' --block 1 song.wav tty.wav" /dev/null > tty.log
grep -q $'\r' tty.log && grep -q '% ' tty.log || fail "no progress on a terminal: $(cat -A tty.log | head -c 400)"
# With --json on the same terminal, the progress line goes before each JSON line is written.
mkdir tty-out
script -qec "'$render' --json -j 2 --block 1 --out-dir tty-out song.wav mono.aiff" /dev/null > tty-json.log
[ "$(grep -ac '{"input"' tty-json.log)" -eq 2 ] || fail "--json on a terminal: $(cat -A tty-json.log | head -c 600)"
! perl -ne 'print if /\{"input"/ && ! /(^|\e\[K)\{"input"/' tty-json.log | grep -q . || fail "JSON glued to the progress line: $(cat -A tty-json.log | head -c 600)"
# A file that gives no length shows how far it got, and no percentage of it.
script -qec "'$render' --block 1 streamed.flac tty-streamed.wav" /dev/null > tty-streamed.log
grep -aEq 'streamed.flac [0-9]+:[0-9]{2}\.[0-9] [0-9]+x' tty-streamed.log && ! grep -aEq 'streamed.flac [0-9]+% ' tty-streamed.log \
  || fail "progress of a file of unknown length: $(cat -A tty-streamed.log | head -c 400)"

# Pipelines: - reads standard input and writes standard output. A pipe is copied into TMPDIR first
# and the copy removed; a redirected file is read in place; the output reaches the pipe whole, once
# the delivery is checked, and ffmpeg reads it back from the pipe. Nothing but audio on standard output.
mkdir spool
export TMPDIR="$work/spool"
spool_empty() { [ -z "$(ls -A "$work/spool")" ] || fail "$1: left in TMPDIR: $(ls "$work/spool")"; }
sox -R -n -r 48000 -c 2 -b 24 voice.wav synth 10 pinknoise vol 0.9 tremolo 3 90 2> /dev/null
piped_ebur128() { ffmpeg -nostats -hide_banner -f "$1" -i - -af ebur128=peak=true -f null - 2>&1 | awk '/ I:/ { i = $2 } / Peak:/ { p = $2 } END { print i, p }'; }
for format in wav flac; do
  read -r lufs peak <<< "$(ffmpeg -v error -i voice.wav -f "$format" - | "$render" --delivery podcast --format "$format" - - 2> "piped-$format.log" | piped_ebur128 "$format")"
  within "$lufs" -16 0.1 && at_most "$peak" -1 || fail "$format through pipes: ffmpeg reads $lufs LUFS, $peak dBTP ($(cat "piped-$format.log"))"
  grep -q '^standard input -> standard output: ' "piped-$format.log" || fail "$format through pipes: $(cat "piped-$format.log")"
  spool_empty "$format through pipes"
done
# Lossy: the MP3 measured decoded and corrected before anything is sent; ffmpeg reads it from the pipe.
ffmpeg -v error -i voice.wav -f wav - | "$render" --quiet --delivery podcast --format mp3 - - > piped.mp3 || fail "MP3 out of a pipe"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 - < piped.mp3)" = mp3 ] || fail "not an MP3 on standard output"
read -r lufs peak <<< "$(piped_ebur128 mp3 < piped.mp3)"
within "$lufs" -16 0.1 && at_most "$peak" -1 || fail "MP3 to a pipe: ffmpeg reads $lufs LUFS, $peak dBTP"
spool_empty "MP3 to a pipe"
# Video and M4A onto a pipe: Matroska as it streams; MP4 and M4A with the index (the moov) moved
# ahead of the media, as a reader of a pipe needs it. The video's packets as they came in, the
# audio meeting the rule and the M4A's length its edit list's, as ffmpeg reads them from the pipe.
if has_ffmpeg; then
  piped_video_md5() { ffmpeg -nostdin -v error -i - -map 0:v -c copy -f md5 -; }
  pattern_with_noise=(-f lavfi -i testsrc=s=320x240:r=25:d=6 -f lavfi -i "anoisesrc=c=pink:r=48000:a=0.3:d=6:seed=1" -c:v libx264)
  read -r lufs peak <<< "$(ffmpeg -nostdin -v error "${pattern_with_noise[@]}" -c:a libopus -f matroska - | tee piped-in.mkv \
    | "$render" --delivery podcast --format mkv - - 2> piped-mkv.log | tee piped-out.mkv | piped_ebur128 matroska)"
  within "$lufs" -16 0.2 && at_most "$peak" -1 || fail "Matroska through pipes: ffmpeg reads $lufs LUFS, $peak dBTP ($(cat piped-mkv.log))"
  [ "$(piped_video_md5 < piped-out.mkv)" = "$(piped_video_md5 < piped-in.mkv)" ] || fail "Matroska through pipes: the video's packets changed"
  ffmpeg -nostdin -v error "${pattern_with_noise[@]}" -c:a aac piped-talk.mp4
  read -r lufs peak <<< "$("$render" --delivery podcast --format mp4 piped-talk.mp4 - 2> piped-mp4.log | tee piped-out.mp4 | piped_ebur128 mp4)"
  within "$lufs" -16 0.2 && at_most "$peak" -1 || fail "MP4 to a pipe: ffmpeg reads $lufs LUFS, $peak dBTP ($(cat piped-mp4.log))"
  [ "$(piped_video_md5 < piped-out.mp4)" = "$(ffmpeg -nostdin -v error -i piped-talk.mp4 -map 0:v -c copy -f md5 -)" ] \
    || fail "MP4 to a pipe: the video's packets changed"
  "$render" --quiet --delivery podcast voice.wav named.m4a
  "$render" --quiet --delivery podcast --format aac voice.wav - | tee piped.m4a | ffmpeg -v error -i - -f s16le -f md5 - > piped-m4a.md5
  [ "$(cat piped-m4a.md5)" = "$(ffmpeg -v error -i named.m4a -f s16le -f md5 -)" ] || fail "M4A to a pipe decodes otherwise than by its name"
  [ "$(ffprobe -v error -show_entries stream=codec_name,duration_ts -of csv=p=0 - < piped.m4a)" = "aac,480000" ] \
    || fail "M4A to a pipe: $(ffprobe -v error -show_entries stream=codec_name,duration_ts -of csv=p=0 - < piped.m4a)"
  spool_empty "video and M4A through pipes"
  rm piped-in.mkv piped-out.mkv piped-talk.mp4 piped-out.mp4 named.m4a piped.m4a
fi
# Standard input redirected from a file is read in place, tags and all: the same file as by its name.
"$render" --quiet --delivery podcast --format flac tagged.flac by-name.flac
"$render" --quiet --delivery podcast --format flac - - < tagged.flac > redirected.flac
cmp -s by-name.flac redirected.flac || fail "a redirected input renders otherwise than by its name"
spool_empty "a redirected input"
# The copy is there while the writer still writes, and goes when the program is interrupted.
{ cat voice.wav; sleep 3; } 2> /dev/null | "$render" --quiet --delivery podcast - spooled.wav &
pid=$!
wait_for 10 "the copy of standard input" sh -c 'ls spool/corvane-input-* > /dev/null 2>&1'
kill -s INT "$pid"
status=0; wait "$pid" || status=$?
[ "$status" -eq 130 ] && [ ! -e spooled.wav ] || fail "interrupted while copying standard input: status $status"
spool_empty "interrupted while copying standard input"
# Interrupted while rendering onto standard output: nothing sent, nothing left in TMPDIR.
sox -n -r 48000 -c 2 -e floating-point -b 32 long-piped.wav synth 60 whitenoise 2> /dev/null
"$render" --quiet --block 1 --format wav long-piped.wav - > interrupted-piped.wav &
pid=$!
wait_for 10 "the output in TMPDIR" sh -c 'ls spool/corvane-output.tmp-* > /dev/null 2>&1'
kill -s INT "$pid"
status=0; wait "$pid" || status=$?
[ "$status" -eq 130 ] && [ ! -s interrupted-piped.wav ] || fail "interrupted onto standard output: status $status, $(stat -c %s interrupted-piped.wav) bytes sent"
spool_empty "interrupted onto standard output"
rm long-piped.wav
# The reader leaves early: status 1 with the cause, no SIGPIPE death, nothing left.
set +o pipefail
"$render" --quiet --format wav voice.wav - 2> closed.log | head -c 1000 > /dev/null
status=${PIPESTATUS[0]}
set -o pipefail
[ "$status" -eq 1 ] && [ "$(cat closed.log)" = "corvane-render: standard output: closed early, before the whole file was written" ] \
  || fail "standard output closed early: status $status, $(cat closed.log)"
spool_empty "standard output closed early"
# --analyze and --json of a pipe: JSON alone on standard output, under the input's name there.
ffmpeg -v error -i voice.wav -f flac - | "$render" --quiet --analyze --json - > piped.json
[ "$(jq -r .input piped.json)" = "standard input" ] && within "$(jq -r .in.integrated_lufs piped.json)" "$("$render" --quiet --analyze --json voice.wav | jq -r .in.integrated_lufs)" 0.01 \
  || fail "--analyze of a pipe: $(cat piped.json)"
"$render" --quiet --delivery podcast voice.wav voice-podcast.wav
cat voice-podcast.wav | "$render" --check --delivery podcast - > piped-check.out || fail "--check of a pipe: $(cat piped-check.out)"
grep -q '^PASS standard input: -16\.0 LUFS' piped-check.out || fail "--check of a pipe: $(cat piped-check.out)"
# Errors through pipes are the files' errors, under standard input's name; - usage errors are status 2.
expect 1 'standard input: truncated: the file ends before the length its header gives$' - out.wav < cut.wav
cat cut.wav | expect 1 'standard input: truncated' - out.wav
expect 1 'standard input: empty file$' - out.wav < /dev/null
echo "not audio" | expect 1 'standard input: not an audio file that can be read$' - out.wav
expect 2 '-: writing to standard output needs --format$' song.wav -
expect 2 '--json: cannot be given with - as OUTPUT' --json --format wav song.wav -
expect 2 '-: standard input can be read once' --analyze - -
expect 2 '-: --out-dir names each output after its INPUT' --out-dir existing-dir -
status=0; script -qec "'$render' --format wav song.wav -" /dev/null > tty-out.log || status=$?
[ "$status" -eq 2 ] && grep -q 'standard output: is a terminal' tty-out.log || fail "audio to a terminal: status $status, $(cat tty-out.log)"
status=0; script -qec "'$render' - out.wav" /dev/null > tty-in.log || status=$?
[ "$status" -eq 2 ] && grep -q 'standard input: is a terminal' tty-in.log || fail "a terminal as input: status $status, $(cat tty-in.log)"
spool_empty "errors through pipes"
unset TMPDIR

# Interrupted part-way (block length 1 keeps it busy for a while): no output, no temporary file,
# an earlier file of that name untouched, and the status of a process ended by that signal.
sox -n -r 48000 -c 2 -e floating-point -b 32 long.wav synth 120 whitenoise 2> /dev/null
echo "earlier" > interrupted.wav
for signal in INT TERM; do
  "$render" --quiet --force --block 1 long.wav interrupted.wav &
  pid=$!
  wait_for 10 "the temporary file" sh -c 'ls interrupted.wav.tmp-* > /dev/null 2>&1'
  sleep 0.3
  kill -s "$signal" "$pid"
  status=0; wait "$pid" || status=$?
  expected=$([ "$signal" = INT ] && echo 130 || echo 143)
  [ "$status" -eq "$expected" ] || fail "SIG$signal: status $status, expected $expected"
  [ "$(cat interrupted.wav)" = "earlier" ] || fail "SIG$signal: the earlier output was replaced"
  ! leftovers || fail "SIG$signal: a temporary file was left"
done

# More than two channels: a 5.1 programme made by ffmpeg (a loud transient in the centre, an LFE
# the loudest channel, which loudness leaves out), delivered, and read by ffmpeg's own ebur128.
ffmpeg -v error -f lavfi -i "sine=f=440:d=10,volume=0.3" -f lavfi -i "sine=f=550:d=10,volume=0.3" \
  -f lavfi -i "aevalsrc='0.2*sin(2*PI*660*t)+if(lt(mod(t,2),0.01),0.95,0)':d=10" -f lavfi -i "sine=f=50:d=10,volume=0.9" \
  -f lavfi -i "anoisesrc=d=10:a=0.2:seed=1" -f lavfi -i "anoisesrc=d=10:a=0.15:seed=2" \
  -filter_complex "[0][1][2][3][4][5]join=inputs=6:channel_layout=5.1" -ar 48000 -c:a pcm_s24le surround.wav
ffmpeg_loudness() { ffmpeg -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 | awk '/Summary/ { s = 1 } s && /I:/ { i = $2 } s && /Peak:/ { p = $2 } END { print i, p }'; }
read -r input_lufs _ <<< "$(ffmpeg_loudness surround.wav)"
"$render" --analyze surround.wav > surround-analyze.log 2>&1 || fail "5.1 --analyze: $(cat surround-analyze.log)"
ours=$(sed -nE 's/.*, 5\.1 48000 Hz; .*; in (-?[0-9.]+) LUFS, .*/\1/p' surround-analyze.log)
within "$ours" "$input_lufs" 0.1 || fail "5.1 loudness: ours $ours, ffmpeg's $input_lufs ($(cat surround-analyze.log))"
for rule in "ebu-r128 -23 -1" "atsc-a85 -24 -2"; do
  read -r name target ceiling <<< "$rule"
  "$render" --quiet --delivery "$name" surround.wav "surround-$name.wav" || fail "5.1 --delivery $name"
  [ "$(ffprobe -v error -show_entries stream=channels,channel_layout -of csv=p=0 "surround-$name.wav")" = "6,5.1" ] \
    || fail "5.1 --delivery $name: layout $(ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 "surround-$name.wav")"
  read -r lufs peak <<< "$(ffmpeg_loudness "surround-$name.wav")"
  within "$lufs" "$target" 0.1 && awk -v p="$peak" -v c="$ceiling" 'BEGIN { exit !(p <= c) }' \
    || fail "5.1 --delivery $name: ffmpeg reads $lufs LUFS, true peak $peak dBTP"
done
expect 2 '--link off: surround.wav has 6 channels; link off is defined for mono and stereo only$' --link off surround.wav out.wav
expect 1 'out.mp3: MP3 holds mono and stereo only, not 6 channels' surround.wav out.mp3
# Opus holds 5.1 in Vorbis's order: ffmpeg decodes every channel of ours at its own level, in its place.
ffmpeg -v error -f lavfi -i "sine=f=200:d=4" -filter_complex \
  "pan=5.1(side)|FL=0.05*c0|FR=0.1*c0|FC=0.15*c0|LFE=0.2*c0|SL=0.25*c0|SR=0.3*c0" -c:a pcm_s16le levels51.wav
"$render" --quiet --mix 0 levels51.wav levels51.opus || fail "5.1 to Opus"
channel_levels() { ffmpeg -v info -i "$1" -af astats=measure_overall=none:measure_perchannel=RMS_level -f null - 2>&1 | awk '/RMS level/ { printf "%.0f ", $NF }'; }
[ "$(channel_levels levels51.opus)" = "$(channel_levels levels51.wav)" ] \
  || fail "5.1 Opus channels: $(channel_levels levels51.opus), WAV's $(channel_levels levels51.wav)"
sox -n -r 48000 -c 8 -b 24 seven-one.wav synth 2 pinknoise gain -12
"$render" --quiet seven-one.wav seven-one.flac || fail "7.1 to FLAC"
[ "$(ffprobe -v error -show_entries stream=channels -of csv=p=0 seven-one.flac)" = 8 ] || fail "7.1 FLAC: not 8 channels"

# Videos and channels as they came, read back by ffprobe, ffmpeg and mutagen.
if has_ffmpeg; then
  ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
  # Where ffmpeg hears the clicks of a file's first audio stream: the samples, on its timeline, that pass 0.5.
  clicks_of() {
    ffmpeg -nostdin -v error -i "$1" -map 0:a:0 -af aresample=async=1:first_pts=0 -ac 1 -f f32le - | /usr/bin/python3 -c '
import struct, sys
data = sys.stdin.buffer.read(); a = struct.unpack("<%df" % (len(data) // 4), data)
print(" ".join(str(i) for i in range(len(a)) if abs(a[i]) > 0.5 and (i == 0 or abs(a[i - 1]) <= 0.5)), len(a))'
  }
  # The clicks after the first, counted from it: what a gap or damage must not move.
  spacing_of() { read -r -a found <<< "$(clicks_of "$1")"; local n=${#found[@]} out="" i; for ((i = 1; i < n - 1; i++)); do out+="$((found[i] - found[0])) "; done; echo "$out"; }
  streams_of() { ffprobe -v error -show_entries stream=codec_type,codec_name,codec_tag_string:stream_disposition=attached_pic:stream_tags=filename -of csv=p=0 "$1" | tr '\n' ' '; }

  # Each channel in its place with its layout, or refused before any pass: a tone per channel, 2 dB
  # below the last, delivered at -23 LUFS and read back by ffprobe (layout), astats (levels) and ebur128.
  for layout in 2.1 3.0 quad 5.0 5.1 6.0 6.1 7.1; do
    channels=$(ffprobe -v error -f lavfi -i "anullsrc=cl=$layout" -show_entries stream=channels -of csv=p=0)
    tones=""; for ((c = 0; c < channels; c++)); do tones+="${tones:+|}$(awk -v c=$c 'BEGIN { printf "%.5f", 0.3 * 10 ^ (-c / 10) }')*sin(2*PI*100*t)"; done
    ff -f lavfi -i "aevalsrc=$tones:s=48000:d=6:c=$layout" "layout-$layout.wav"
  done
  relative_levels() { channel_levels "$1" | awk '{ for (i = 1; i <= NF; i++) printf "%.0f ", $i - $1 }'; }
  # layout, output, what ffprobe reads (or "refused"): AAC's configurations, Opus's Vorbis layouts
  # that its libopus wrapper hands over in place, FLAC with WAVEFORMATEXTENSIBLE_CHANNEL_MASK (5.0
  # and 5.1 too, whose surrounds ffmpeg would otherwise take for sides).
  while read -r layout output read_as <&3; do
    rm -f out.*
    if [ "$read_as" = refused ]; then
      expect 1 "out\.$output: (AAC|Opus) carries .* with each channel in its place, not $layout; write WAV or FLAC$" \
        --delivery ebu-r128 "layout-$layout.wav" "out.$output"
      continue
    fi
    "$render" --quiet --delivery ebu-r128 "layout-$layout.wav" "out.$output" || fail "$layout into $output"
    got=$(ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 "out.$output")
    [ "$got" = "$read_as" ] || fail "$layout into $output: ffprobe reads $got"
    [ "$(relative_levels "out.$output")" = "$(relative_levels "layout-$layout.wav")" ] \
      || fail "$layout into $output: levels $(relative_levels "out.$output"), the input's $(relative_levels "layout-$layout.wav")"
    within "$(ffmpeg_ebur128 "out.$output" I)" -23 0.2 || fail "$layout into $output: ffmpeg reads $(ffmpeg_ebur128 "out.$output" I) LUFS"
  done 3<<< "2.1 m4a 2.1
2.1 mkv refused
2.1 flac 2.1
3.0 m4a 3.0
3.0 mkv 3.0
quad m4a quad
quad mkv quad
5.0 m4a 5.0
5.0 mkv refused
5.0 flac 5.0
5.1 flac 5.1
6.0 m4a refused
6.0 mkv refused
6.0 flac 6.0
6.1 m4a refused
6.1 webm refused
6.1 flac 6.1
7.1 m4a 7.1
7.1 mkv 7.1"
  # A FLAC that names its layout by that mask (ffmpeg's, for 2.1 and 6.0) is read in it.
  for layout in 2.1 6.0; do
    ff -i "layout-$layout.wav" -c:a flac "named-$layout.flac" 2> /dev/null
    "$render" --quiet --mix 0 "named-$layout.flac" "named-$layout.wav" || fail "named-$layout.flac"
    [ "$(ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 "named-$layout.wav")" = "$layout" ] \
      || fail "named-$layout.flac into WAV: ffprobe reads $(ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 "named-$layout.wav")"
  done
  rm -f layout-*.wav out.m4a out.mkv out.flac named-*

  # Audio whose timestamps jump (a hole of 1 s after 3 s), fragmented MP4 from a pipe, and Matroska
  # with 3000 bytes zeroed at 30 % and 55 %: every click where ffmpeg hears it, the length whole.
  ff -f lavfi -i "aevalsrc='0.05*sin(2*PI*440*t)+if(eq(n\,48000)+eq(n\,240000)+eq(n\,384000)\,0.9\,0)':s=48000:d=10:c=stereo" clicks.wav
  ff -i clicks.wav -af "asetpts='if(gte(T,3),PTS+48000,PTS)'" -c:a libopus holed.mkv
  ff -i clicks.wav -af "asetpts='if(gte(T,3),PTS+48000,PTS)'" -c:a aac holed.mp4
  ff -f lavfi -i testsrc=s=160x120:r=25:d=10 -i clicks.wav -c:v libx264 -c:a aac -ar 44100 \
     -movflags frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -f mp4 - > fragmented.mp4
  ff -i clicks.wav -c:a libopus whole.mkv
  for pct in 30 55; do
    cp whole.mkv "zeroed$pct.mkv"
    head -c 3000 /dev/zero | dd of="zeroed$pct.mkv" bs=1 seek=$(( $(stat -c %s whole.mkv) * pct / 100 )) conv=notrunc 2> /dev/null
  done
  # input, the samples its audio lasts at least (the hole's second too)
  while read -r input lasts <&3; do
    rm -f placed.wav
    "$render" --quiet --mix 0 "$input" placed.wav 2> placed.log || fail "$input: $(cat placed.log)"
    [ "$(spacing_of placed.wav)" = "$(spacing_of "$input")" ] && [ "$(soxi -s placed.wav 2> /dev/null)" -ge "$lasts" ] \
      || fail "$input: clicks $(spacing_of placed.wav)after the first, $(soxi -s placed.wav 2> /dev/null) samples; ffmpeg's $(spacing_of "$input")"
  done 3<<< "holed.mkv 528000
holed.mp4 528000
fragmented.mp4 441000
zeroed30.mkv 480000
zeroed55.mkv 480000"
  "$render" --quiet --mix 0 - placed-piped.wav < fragmented.mp4 || fail "fragmented MP4 on standard input"
  [ "$(spacing_of placed-piped.wav)" = "$(spacing_of fragmented.mp4)" ] || fail "fragmented MP4 on standard input: clicks $(spacing_of placed-piped.wav)"
  rm -f placed.wav placed-piped.wav holed.* whole.mkv zeroed*.mkv

  # Streams copied as ffmpeg -map 0 -c copy keeps them (a font attachment, a timecode track), one it
  # would refuse named; an audio file's cover as the container's attached picture, or left out, warned.
  ff -f lavfi -i testsrc=s=160x120:r=25:d=4 -f lavfi -i sine=r=48000:d=4 -c:v mpeg4 -c:a aac -timecode 01:00:00:00 timecode.mov
  printf 'not really a font' > font.ttf
  ff -f lavfi -i testsrc=s=160x120:r=25:d=4 -f lavfi -i sine=r=48000:d=4 -c:v libvpx-vp9 -c:a libopus -attach font.ttf \
     -metadata:s:t mimetype=font/ttf fonted.mkv
  ff -f lavfi -i testsrc=s=64x64:d=1 -frames:v 1 cover.jpg
  ff -f lavfi -i testsrc=s=64x64:d=1 -frames:v 1 cover-picture.png
  for picture in cover.jpg cover-picture.png; do
    ff -f lavfi -i sine=r=48000:d=4 -i "$picture" -map 0 -map 1 -c:a flac -c:v copy -disposition:v attached_pic "covered-${picture##*.}.flac"
  done
  while read -r input output streams <&3; do
    rm -f out.*
    warned=$([[ "$streams" == *" warned" ]] && echo warned || true)
    streams=${streams% warned}
    "$render" --delivery podcast "$input" "out.$output" > /dev/null 2> copied.log || fail "$input into $output: $(cat copied.log)"
    [ "$(streams_of "out.$output")" = "$streams " ] || fail "$input into $output holds $(streams_of "out.$output")"
    if [ "$warned" = warned ]; then
      grep -q "^corvane-render: out\.$output: warning: the input's cover is left out: [A-Za-z]* holds no cover picture$" copied.log || fail "$input into $output: $(cat copied.log)"
    else
      ! grep -q warning copied.log || fail "$input into $output warned: $(cat copied.log)"
    fi
  done 3<<< "timecode.mov mov mpeg4,video,mp4v,0 aac,audio,mp4a,0 unknown,data,tmcd,0
fonted.mkv mkv vp9,video,[0][0][0][0],0 opus,audio,[0][0][0][0],0 unknown,attachment,[0][0][0][0],0,font.ttf
covered-jpg.flac mkv opus,audio,[0][0][0][0],0 mjpeg,video,[0][0][0][0],1,cover.jpg
covered-png.flac mkv opus,audio,[0][0][0][0],0 png,video,[0][0][0][0],1,cover.png
covered-jpg.flac mp4 aac,audio,mp4a,0 mjpeg,video,[0][0][0][0],1
covered-jpg.flac webm opus,audio,[0][0][0][0],0 warned
covered-png.flac mov aac,audio,mp4a,0 warned"
  rm -f out.*
  expect 1 'out\.webm: its stream 2, attachment \(font\.ttf\), cannot go into WebM$' fonted.mkv out.webm
  expect 2 '--audio-codec: Opus cannot go into MOV \(AAC only\)$' --audio-codec opus timecode.mov out.mov
  rm -f out.mov out.mkv out.mp4 out.webm covered-*.flac cover-picture.png

  # Tags mapped whole, and a warning only for what was dropped.
  ff -f lavfi -i sine=r=48000:d=3 -metadata TITLE=Numbered -metadata TRACKNUMBER=3 -metadata TRACKTOTAL=12 \
     -metadata DISCNUMBER=1 -metadata DISCTOTAL=2 numbered.flac
  ff -f lavfi -i sine=r=48000:d=3 -i cover.jpg -map 0 -map 1 -c:v copy -disposition:v attached_pic -metadata title=Covered -c:a aac covered.m4a
  ff -f lavfi -i testsrc=s=160x120:r=25:d=3 -f lavfi -i sine=r=48000:d=3 -c:v mpeg4 -c:a aac -metadata com.apple.quicktime.make=Apple \
     -metadata com.apple.quicktime.model="iPhone 12" -movflags use_metadata_tags camera.mov
  for job in "numbered.flac numbered.m4a" "numbered.flac numbered.mp4" "covered.m4a covered-out.m4a" "camera.mov camera-out.mov"; do
    read -r input output <<< "$job"
    "$render" --delivery podcast "$input" "$output" > /dev/null 2> tagged.log || fail "$input: $(cat tagged.log)"
    ! grep -q warning tagged.log || fail "$input into $output warned: $(cat tagged.log)"
  done
  /usr/bin/python3 - numbered.m4a numbered.mp4 covered-out.m4a << 'EOF' || fail "the M4A's and MP4's numbers or cover, as mutagen reads them"
import sys, mutagen
*numbered, covered = (mutagen.File(name).tags for name in sys.argv[1:])
for tags in numbered:
    assert tags["trkn"] == [(3, 12)] and tags["disk"] == [(1, 2)], (tags.get("trkn"), tags.get("disk"))
assert len(covered["covr"]) == 1 and covered["covr"][0] == open("cover.jpg", "rb").read()
EOF
  [ "$(ffprobe -v error -show_entries format_tags=com.apple.quicktime.make,com.apple.quicktime.model -of csv=p=0 camera-out.mov)" = "Apple,iPhone 12" ] \
    || fail "camera-out.mov: $(ffprobe -v error -show_entries format_tags -of compact camera-out.mov)"

  # To the sample: an Opus MKV of ffmpeg's (its first packet at -7 ms) into MP4 keeps the click
  # against the video where ffmpeg hears it in the source; an M4B's chapters where mutagen and ffprobe read them.
  ff -f lavfi -i testsrc=s=160x120:r=25:d=4 -f lavfi -i "aevalsrc='0.05*sin(2*PI*440*t)+if(eq(n\,96000)\,0.9\,0)':s=48000:d=4:c=stereo" \
     -c:v mpeg4 -c:a libopus early.mkv
  # The click's sample after the first video frame, both on ffmpeg's timeline (which starts at the file's start time).
  against_video() { local click start; read -r click _ <<< "$(clicks_of "$1")"; start=$(ffprobe -v error -show_entries format=start_time -of csv=p=0 "$1")
    ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=pts_time -of csv=p=0 "$1" | awk -v c="$click" -v s="$start" '{ printf "%d", c - ($1 - s) * 48000 + 0.5 }'; }
  "$render" --quiet --mix 0 early.mkv early.mp4 || fail "early.mkv into MP4"
  [ "$(against_video early.mp4)" = "$(against_video early.mkv)" ] || fail "early.mp4: the click $(against_video early.mp4) after the video, the source's $(against_video early.mkv)"
  printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=4000\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=8000\ntitle=Two\n' > chapters.txt
  ff -f lavfi -i sine=r=48000:d=8 -i chapters.txt -map_metadata 1 -map_chapters 1 -c:a aac chaptered.m4b
  "$render" --quiet --delivery podcast chaptered.m4b chaptered-out.m4b || fail "M4B with chapters"
  [ "$(ffprobe -v error -show_entries chapter=start_time -of csv=p=0 chaptered-out.m4b | tr '\n' ' ')" = "0.000000 4.000000 " ] || fail "chaptered-out.m4b: chapters by ffprobe"
  [ "$(/usr/bin/python3 -c "import mutagen.mp4 as m; print([c.start for c in m.MP4('chaptered-out.m4b').chapters])")" = "[0.0, 4.0]" ] \
    || fail "chaptered-out.m4b: chapters by mutagen $(/usr/bin/python3 -c "import mutagen.mp4 as m; print([c.start for c in m.MP4('chaptered-out.m4b').chapters])")"

  # SIGINT and SIGTERM end the copy onto standard output at once: a reader that pauses after its
  # first bytes gets no more than the pipe held when the signal came.
  "$render" --quiet --format wav clicks.wav whole-copy.wav
  mkfifo slow.fifo
  for signal in INT TERM; do
    expected=$([ "$signal" = INT ] && echo 130 || echo 143)
    { head -c 65536 > slow-first; sleep 3; cat > slow-rest; } < slow.fifo &
    reader=$!
    "$render" --quiet --format wav clicks.wav - > slow.fifo 2> /dev/null &
    pid=$!
    wait_for 30 "the first bytes on standard output" sh -c '[ "$(stat -c %s slow-first 2> /dev/null)" = 65536 ]'
    kill -s "$signal" "$pid"
    status=0; wait "$pid" || status=$?
    wait "$reader"
    sent=$(( $(stat -c %s slow-first) + $(stat -c %s slow-rest) ))
    [ "$status" -eq "$expected" ] && [ "$sent" -lt "$(stat -c %s whole-copy.wav)" ] \
      || fail "SIG$signal during the copy onto standard output: status $status, $sent of $(stat -c %s whole-copy.wav) bytes sent"
  done
  rm -f clicks.wav fragmented.mp4 fonted.mkv timecode.mov font.ttf cover.jpg numbered.* covered* camera* early.* chapter* slow-* slow.fifo whole-copy.wav
fi

# Loudness range on sparse material (a 0.6 s burst every 8 s over a quiet tone): short-term values
# every 100 ms, as Tech 3342 asks and ffmpeg's ebur128 takes them, not one a second.
ffmpeg -v error -f lavfi -i "aevalsrc='if(lt(mod(t,8),0.6),0.5*sin(2*PI*440*t),0.003*sin(2*PI*300*t))':d=60:s=48000" -ac 2 sparse.wav
ffmpeg_range=$(ffmpeg -nostats -i sparse.wav -af ebur128 -f null - 2>&1 | awk '/LRA:/ { r = $2 } END { print r }')
our_range=$("$render" --analyze --json sparse.wav 2> /dev/null | jq -r '.in.loudness_range_lu')
within "$our_range" "$ffmpeg_range" 0.15 || fail "sparse loudness range: ours $our_range LU, ffmpeg's $ffmpeg_range LU"

# The same command writes the same Opus file, byte for byte (the Ogg serial number included).
"$render" --quiet song.wav again-1.opus && "$render" --quiet song.wav again-2.opus || fail "Opus render"
cmp -s again-1.opus again-2.opus || fail "two Opus renders of one command differ"

# No X connection, whether a display is reachable or not: every connect() the renderer makes is traced.
start_xvfb
strace -f -e trace=connect -o "$work/connect-display.trace" "$render" --quiet song.wav with-display.wav
env -u DISPLAY strace -f -e trace=connect -o "$work/connect-none.trace" "$render" --quiet song.wav without-display.wav
env -u DISPLAY strace -f -e trace=connect -o "$work/connect-plot.trace" "$render" --quiet --plot drawn-headless.png song.wav drawn-headless.wav
file drawn-headless.png | grep -q 'PNG image data' || fail "no picture drawn without a display"
! grep -q 'connect(' "$work/connect-display.trace" "$work/connect-none.trace" "$work/connect-plot.trace" || fail "the renderer connected somewhere: $(grep connect "$work"/*.trace)"
cmp with-display.wav without-display.wav

echo "PASS: corvane-render on the command line"
