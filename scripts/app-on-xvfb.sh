# Sourced by scripts that need the standalone application running on a virtual display of its own.
# start_app_on_xvfb APP: starts Xvfb and APP (with a fresh HOME, so no saved settings) and waits for
# its window. Sets work, app_pid and window; the EXIT trap stops both and removes the work folder.

work=$(mktemp -d)
xvfb_pid= app_pid= window=

# A stopped process's exit status must not end the clean-up early.
stop_app_on_xvfb() {
  set +e
  if [ -n "$app_pid" ]; then kill "$app_pid" 2> /dev/null; wait "$app_pid" 2> /dev/null; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null; fi
  rm -rf "$work"
}
trap stop_app_on_xvfb EXIT

start_app_on_xvfb() {
  local app=$1 tool
  [ -x "$app" ] || { echo "No application at $app: run 'make build' first." >&2; exit 1; }
  for tool in Xvfb xdotool; do
    command -v "$tool" > /dev/null || { echo "$tool is missing: run scripts/install-packages.sh." >&2; exit 1; }
  done

  # Xvfb picks a free display itself and reports its number.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=:$(cat "$work/display")

  mkdir -p "$work/home"
  HOME="$work/home" "$app" > "$work/app.log" 2>&1 &
  app_pid=$!

  for _ in $(seq 200); do
    window=$(xdotool search --onlyvisible --name '^Corvane$' 2> /dev/null | head -n 1 || true)
    [ -n "$window" ] && return 0
    kill -0 "$app_pid" 2> /dev/null || { echo "The application quit:" >&2; cat "$work/app.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "No Corvane window appeared within 20 s." >&2
  exit 1
}
