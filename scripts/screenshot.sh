#!/usr/bin/env bash
# Starts the standalone application on a virtual display, photographs its window into
# docs/corvane.png, and stops it again. Optional arguments: the application, the picture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-$root/build/release/Corvane_artefacts/Release/Standalone/Corvane}
picture=${2:-$root/docs/corvane.png}

[ -x "$app" ] || { echo "No application at $app: run 'make build' first." >&2; exit 1; }
for tool in Xvfb xdotool import; do
  command -v "$tool" > /dev/null || { echo "$tool is missing: run scripts/install-packages.sh." >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid= app_pid=
# Stops whatever was started; a stopped process's exit status must not end the clean-up early.
cleanup() {
  set +e
  if [ -n "$app_pid" ]; then kill "$app_pid" 2> /dev/null; wait "$app_pid" 2> /dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and reports its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

# A home of its own keeps the run away from the user's settings file.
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

# Give the first paint time to reach the screen.
sleep 1.5
mkdir -p "$(dirname "$picture")"
import -window "$window" "$picture"
echo "Saved $picture"
