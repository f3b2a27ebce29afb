#!/usr/bin/env bash
# Makes the README's example picture: a short piece of "music" built by sox (pink noise shaped into
# phrases, a quiet intro, a verse, a louder chorus and a fade, with drum-like hits on the beat),
# delivered for streaming by corvane-render, drawn with --plot into docs/render-plot.png.
# Arguments: the corvane-render executable.
set -euo pipefail
render=$(realpath "$1")
docs=$(cd "$(dirname "$0")/../docs" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The bed: four passages of band-limited pink noise, each breathing in two-bar phrases.
phrase() { sox -R -n -r 44100 -c 2 -b 24 "$1" synth "$2" pinknoise highpass 60 lowpass 9000 tremolo 0.25 40 gain "$3" 2> /dev/null; }
phrase intro.wav 8 -18
phrase verse.wav 12 -13
phrase chorus.wav 12 -9
phrase outro.wav 8 -12
sox intro.wav verse.wav chorus.wav outro.wav bed.wav fade t 0 40 6 2> /dev/null

# Hits at 120 beats a minute from the verse on: a short burst with a fast decay, the chorus's louder.
sox -R -n -r 44100 -c 2 -b 24 hit.wav synth 0.5 pinknoise lowpass 4000 fade q 0.002 0.5 0.45 2> /dev/null
sox hit.wav verse-hits.wav gain -10 repeat 23 2> /dev/null
sox hit.wav chorus-hits.wav gain -2 repeat 23 2> /dev/null
sox -n -r 44100 -c 2 -b 24 silence.wav trim 0 8 2> /dev/null
sox silence.wav verse-hits.wav chorus-hits.wav hits.wav 2> /dev/null
sox -m bed.wav hits.wav song.wav gain -n -1 2> /dev/null

"$render" --force --delivery streaming --plot "$docs/render-plot.png" song.wav song-streaming.wav
