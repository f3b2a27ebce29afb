#!/usr/bin/env bash
# The LV2 bundle as hosts see it: lilv finds it and its ports, its Turtle declares the five
# parameters, and jalv on a JACK server runs it with the same output as the processor itself.
# Arguments: the bundle folder (Corvane.lv2), the CorvaneE2ETool executable.
source "$(dirname "$0")/e2e-common.sh"
bundle=$(cd "$1" && pwd)
tool=$2
uri=urn:corvane:limiter
export LV2_PATH=$(dirname "$bundle")

[ "$(lv2ls)" = "$uri" ] || fail "lv2ls lists '$(lv2ls)' instead of $uri"

lv2info "$uri" > "$work/lv2info.log"
# symbol, then the port's two classes as lv2info prints them
for port in "audio_in_1 InputPort AudioPort" "audio_in_2 InputPort AudioPort" \
            "audio_out_1 OutputPort AudioPort" "audio_out_2 OutputPort AudioPort" \
            "latency OutputPort ControlPort"; do
  read -r symbol direction kind <<< "$port"
  block=$(awk -v s="$symbol" '/^\tPort [0-9]+:/ { p = "" } { p = p $0 "\n" } $0 ~ "Symbol: +" s "$" { print p; f = 1 } f && /^$/ { exit }' "$work/lv2info.log")
  grep -q "lv2core#$direction" <<< "$block" && grep -q "lv2core#$kind" <<< "$block" \
    || fail "lv2info shows no $direction $kind named $symbol"
done
[ "$(grep -c 'lv2core#AudioPort' "$work/lv2info.log")" -eq 4 ] || fail "the plug-in should have exactly four audio ports"

# Turtle as N-Triples, so that each fact is one line whatever the formatting.
serdi -i turtle -o ntriples "$bundle/dsp.ttl" > "$work/dsp.nt"
literal() { # subject property -> the literal's text
  sed -n "s|^<$uri:$1> <http://lv2plug.in/ns/lv2core#$2> \"\([^\"]*\)\".*|\1|p" "$work/dsp.nt"
}
# id, minimum, maximum, default
for parameter in "link 0 1 1" "threshold -30 0 -6" "release 5 1000 100" "makeup 0 24 0" "mix 0 100 100"; do
  read -r id minimum maximum default <<< "$parameter"
  grep -qF "<$uri:$id> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://lv2plug.in/ns/lv2core#Parameter>" "$work/dsp.nt" \
    || fail "$id is not declared as an lv2:Parameter"
  grep -qF "<$uri> <http://lv2plug.in/ns/ext/patch#writable> <$uri:$id>" "$work/dsp.nt" || fail "$id is not writable"
  actual="$(literal "$id" minimum) $(literal "$id" maximum) $(literal "$id" default)"
  [ "$actual" = "$minimum $maximum $default" ] || fail "$id: range and default are '$actual', not '$minimum $maximum $default'"
done
[ "$(grep -c 'lv2core#Parameter>' "$work/dsp.nt")" -eq 5 ] || fail "the plug-in should declare exactly five parameters"

# jalv reads commands from its input (and line-buffered, answers them at once); a fifo held open here keeps it running until the test ends.
start_jackd
mkfifo "$work/jalv.in"
exec 3<> "$work/jalv.in"
# The parameters stay at their defaults: jalv 1.6 did not pass values to the plug-in's lv2:Parameters
# before the audio started (neither with -c nor with a state loaded by -l).
stdbuf -oL jalv -x -n corvane-jalv "$uri" < "$work/jalv.in" > "$work/jalv.log" 2>&1 &
background_pids+=($!)
wait_for 30 "jalv's ports appearing" sh -c 'jack_lsp | grep -qx corvane-jalv:audio_out_2'

timeout 60 "$tool" roundtrip --play corvane-jalv:audio_in_1,corvane-jalv:audio_in_2 \
  --capture corvane-jalv:audio_out_1,corvane-jalv:audio_out_2 --exact --dump "$work" | tee "$work/roundtrip.log"

# No latency: what comes back lines up with what went in, in JACK's frame clock.
grep -q 'delay through the graph 0 samples' "$work/roundtrip.log" || fail "the signal came back delayed through jalv"
echo "PASS: jalv's output equals the processor's, sample for sample, with no delay"
