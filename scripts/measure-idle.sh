#!/usr/bin/env bash
# The standalone application's cost while it sits idle with its window open on a virtual display:
# CPU time (user + system, from /proc) over a span of wall time, and resident memory at its end.
# Optional arguments: the application, the span in seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-$root/build/release/Corvane_artefacts/Release/Standalone/Corvane}
span=${2:-30}

source "$root/scripts/app-on-xvfb.sh"
start_app_on_xvfb "$app"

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
