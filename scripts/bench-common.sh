# Sourced by the renderer's benchmarks.

# least_cpu COMMAND...: "cpu wall" of the round, of $rounds,
# with the least CPU (user plus system); $warm, a file read before each round so that every round
# finds it in the page cache.
least_cpu() {
  local best= wall=
  for ((i = 0; i < rounds; i++)); do
    cat "$warm" > /dev/null
    /usr/bin/time -f '%e %U %S' -o timing "$@" > /dev/null 2>&1
    read -r seconds user system < timing
    local used
    used=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best" ] || awk -v a="$used" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$used; wall=$seconds; fi
  done
  echo "$best $wall"
}

# pad_with_drums: master.wav, ten minutes of 48 kHz 24-bit stereo: a pad (two slow chords, one a
# channel) under a drum hit every half second, a decaying noise burst and a low thump. The same
# samples every run (-R).
pad_with_drums() {
  sox -R -n -r 48000 -c 2 -b 24 noise.wav synth 0.15 whitenoise lowpass 9000 fade l 0 0.15 0.14 2> /dev/null
  sox -R -n -r 48000 -c 2 -b 24 thump.wav synth 0.15 sine 55 fade l 0 0.15 0.14 2> /dev/null
  sox -R -m noise.wav thump.wav hit.wav pad 0 0.35 repeat 1199 vol 0.7 2> /dev/null
  sox -R -n -r 48000 -c 2 -b 24 pad.wav synth 600 sine 220 sine 277 tremolo 0.2 40 vol 0.12 2> /dev/null
  sox -R -m hit.wav pad.wav -b 24 master.wav 2> /dev/null
}
