# Shared by the end-to-end tests: a work folder, background processes that are always stopped,
# bounded waits, a private JACK server and a private X display. Sourced, not run.
set -euo pipefail

work=$(mktemp -d)
background_pids=()

e2e_cleanup() {
  local status=$?
  # Newest first and one at a time, so clients leave before the servers they use, and jackd
  # can unregister itself (a killed jackd leaves its entry behind in JACK's shared registry).
  for ((i = ${#background_pids[@]} - 1; i >= 0; i--)); do
    local pid=${background_pids[i]}
    kill "$pid" 2> /dev/null || continue
    timeout 10 tail --pid="$pid" -f /dev/null 2> /dev/null || kill -9 "$pid" 2> /dev/null || true
  done
  # A test's own undoing (package_install.sh), after its processes have stopped.
  if declare -F e2e_cleanup_hook > /dev/null; then
    e2e_cleanup_hook || status=1
  fi
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -s "$log" ] && { echo "--- $(basename "$log")"; tail -n 40 "$log"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.1 s until it succeeds or time runs out.
wait_for() {
  local seconds=$1 what=$2; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" > /dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what did not happen within $seconds s"
    sleep 0.1
  done
}

# A JACK server of this test's own, on the dummy backend: no sound card, no network, and a unique
# name so that tests running side by side do not meet. A client that stalls for half a second on a
# busy machine would be thrown out at the default timeout; five seconds keeps it in.
start_jackd() {
  export JACK_DEFAULT_SERVER="corvane-e2e-$$-$RANDOM"
  export JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
  jackd --no-realtime --timeout 5000 --name "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 > "$work/jackd.log" 2>&1 &
  background_pids+=($!)
  wait_for 20 "jackd start-up" timeout 5 jack_lsp
}

# An X server of this test's own; Xvfb picks a free display and reports its number. No reset when
# the last client leaves, so the window-manager atoms a test creates (CloseWindow.cpp) stay.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3> "$work/display" 2> "$work/xvfb.log" &
  background_pids+=($!)
  wait_for 20 "Xvfb start-up" test -s "$work/display"
  export DISPLAY=":$(cat "$work/display")"
}

# JUCE draws a standalone window's decoration itself (Xvfb has no window manager): a 1-pixel border,
# a 26-pixel title bar, and a 30-pixel banner while the input is muted against feedback.
border=1 title_bar=26 banner=30
