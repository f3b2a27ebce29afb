#!/usr/bin/env bash
# The standalone application with sound flowing: on a private JACK server (dummy backend), set up by
# its settings file to use JACK with the input guard off, it limits a tone played into its inputs
# exactly as CorvaneAudioProcessor does on its own.
# Arguments: the application, the CorvaneE2ETool executable.
source "$(dirname "$0")/e2e-common.sh"
app=$1
tool=$2

export HOME="$work/home"
settings="$HOME/.config/Corvane.settings" # JUCE's place for it on Linux
start_jackd
start_xvfb
"$tool" wm-atoms # so the window takes the close message, as under a window manager
"$tool" settings-write "$settings" --jack

"$app" > "$work/app.log" 2>&1 &
app_pid=$!
background_pids+=("$app_pid")
# JUCE's JACK device registers the client under the plug-in's name and wires it to "system".
wait_for 30 "the Corvane JACK client's ports" sh -c 'jack_lsp | grep -qx Corvane:out_2'
wait_for 10 "Corvane's ports being connected to the system ports" \
  sh -c 'jack_lsp -c Corvane:out_1 | grep -qx "   system:playback_1" && jack_lsp -c Corvane:in_2 | grep -qx "   system:capture_2"'

# A late cycle on a busy machine can shift what the recorder hears; only then is one retry allowed.
roundtrip() {
  timeout 60 "$tool" roundtrip --signal tone --play Corvane:in_1,Corvane:in_2 \
    --capture Corvane:out_1,Corvane:out_2 --exact --dump "$work" | tee "$work/roundtrip.log"
}
if ! roundtrip; then
  grep -q 'xruns [1-9]' "$work/roundtrip.log" || fail "the application's output is not the processor's"
  echo "JACK reported an xrun during the run: trying once more"
  roundtrip || fail "the application's output is not the processor's (second try)"
fi
grep -q 'delay through the graph 0 samples' "$work/roundtrip.log" || fail "the signal came back delayed through the application"

# Asked to close, the application leaves JACK and stores its device set-up as JACK.
window=$(xdotool search --onlyvisible --name '^Corvane$' | head -n 1)
[ -n "$window" ] || fail "the application shows no window"
"$tool" close-window "$window"
deadline=$((SECONDS + 15))
while kill -0 "$app_pid" 2> /dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the application did not quit within 15 s of the close message"
  sleep 0.1
done
status=0
wait "$app_pid" || status=$?
unset 'background_pids[-1]'
[ "$status" -eq 0 ] || fail "the application exited with status $status"
! jack_lsp | grep -q '^Corvane:' || fail "the application's JACK ports outlived it"
"$tool" settings-read "$settings" | grep -qx deviceType=JACK || fail "the application did not keep JACK as its device type"

echo "PASS: the standalone application on JACK limits a tone exactly as the processor does"
