#!/usr/bin/env bash
# The standalone application's cost while it sits idle with its window open on a virtual display:
# CPU time (user + system, from /proc) over a span of wall time, and resident memory at its end.
# Optional arguments: the application, the span in seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-$root/build/release/Corvane_artefacts/Release/Standalone/Corvane}
span=${2:-30}

[ -x "$app" ] || { echo "No application at $app: run 'make build' first." >&2; exit 1; }
for tool in Xvfb xdotool; do
  command -v "$tool" > /dev/null || { echo "$tool is missing: run scripts/install-packages.sh." >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid= app_pid=
cleanup() {
  set +e
  if [ -n "$app_pid" ]; then kill "$app_pid" 2> /dev/null; wait "$app_pid" 2> /dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

# A home of its own: no saved settings, so it starts as a first-time user would see it.
mkdir -p "$work/home"
HOME="$work/home" "$app" > "$work/app.log" 2>&1 &
app_pid=$!

window=
for _ in $(seq 200); do
  window=$(xdotool search --onlyvisible --name '^Corvane$' 2> /dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$app_pid" 2> /dev/null || { echo "The application quit:" >&2; cat "$work/app.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "No Corvane window appeared within 20 s." >&2; exit 1; }

# Start-up work (fonts, first paint, audio device) is not idling: let it pass first.
sleep 3
ticks() { awk '{ print $14 + $15 }' "/proc/$app_pid/stat"; } # utime + stime; the name has no spaces
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$span"
after=$(ticks)
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$app_pid/status")

awk -v t=$((after - before)) -v hz="$hz" -v s="$span" -v r="$rss_kb" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "idle CPU: %.1f %% of one core over %d s (%d ticks at %d Hz)\n", 100 * t / hz / s, s, t, hz
  printf "resident memory: %.1f MB (VmRSS %d kB)\n", r / 1024, r
  printf "load average at the end: %s\n", l
}'

# SIGINT makes a JUCE application quit through its message loop, as closing the window would.
kill -INT "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { echo "The application exited with status $status when asked to quit:" >&2; cat "$work/app.log" >&2; exit 1; }
echo "stopped cleanly"
