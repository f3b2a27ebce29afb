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

# Each case runs a fresh jalv on the same JACK server. Settings other than the defaults reach the
# plug-in the way a host restores a saved session: jalv -l with a state.ttl that carries JUCE's state
# string (the state blob in Base64 under <URI:StateString>), restored before the audio starts.
start_jackd
# JUCE in the plug-in and in the tool opens an X display, :0 when none is set; a display of this
# test's own keeps them from meeting another test's, which may vanish under them.
start_xvfb
# jalv reads commands from its input (and line-buffered, answers them at once); a fifo held open
# here keeps each one running until it is stopped.
mkfifo "$work/jalv.in"
exec 3<> "$work/jalv.in"

# run_case NAME SIGNAL [id=value]...: the output equals the processor's with those values, sample
# for sample and with no delay.
run_case() {
  local name=$1 signal=$2; shift 2
  local client="corvane-jalv-$name" sets=() load=()
  for setting in "$@"; do sets+=(--set "$setting"); done
  if [ $# -gt 0 ]; then
    mkdir -p "$work/$name"
    cat > "$work/$name/state.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
<> a pset:Preset ;
  lv2:appliesTo <$uri> ;
  state:state [ <$uri:StateString> "$("$tool" state-base64 "${sets[@]}")" ] .
TTL
    load=(-l "$work/$name")
  fi

  stdbuf -oL jalv -x -n "$client" "${load[@]}" "$uri" < "$work/jalv.in" > "$work/jalv-$name.log" 2>&1 &
  local jalv_pid=$!
  background_pids+=("$jalv_pid")
  wait_for 30 "jalv's ports appearing ($name)" sh -c "jack_lsp | grep -qx $client:audio_out_2"

  local roundtrip=(timeout 60 "$tool" roundtrip --signal "$signal" --play "$client:audio_in_1,$client:audio_in_2"
                   --capture "$client:audio_out_1,$client:audio_out_2" "${sets[@]}" --exact --dump "$work")
  # A late cycle on a busy machine can shift what the recorder hears; only then is one retry allowed.
  if ! "${roundtrip[@]}" | tee "$work/roundtrip-$name.log"; then
    grep -q 'xruns [1-9]' "$work/roundtrip-$name.log" || fail "$name: jalv's output is not the processor's"
    echo "JACK reported an xrun during the run: trying once more"
    "${roundtrip[@]}" | tee "$work/roundtrip-$name.log" || fail "$name: jalv's output is not the processor's (second try)"
  fi
  # No latency: what comes back lines up with what went in, in JACK's frame clock.
  grep -q 'delay through the graph 0 samples' "$work/roundtrip-$name.log" || fail "$name: the signal came back delayed through jalv"

  kill "$jalv_pid"
  timeout 10 tail --pid="$jalv_pid" -f /dev/null || fail "jalv did not stop ($name)"
  unset 'background_pids[-1]'
  echo "$name: jalv's output equals the processor's"
}

# name, signal, settings
run_case defaults bursts
run_case every_parameter_moved bursts link=0 threshold=-18 release=20 makeup=3 mix=70
run_case hard_limiting tone threshold=-24 release=5

echo "PASS: jalv's output equals the processor's, sample for sample, with no delay, at the defaults and with a restored state"
