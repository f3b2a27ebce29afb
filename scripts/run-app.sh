#!/usr/bin/env bash
# Starts the standalone application, which needs a display.
set -euo pipefail
app=$1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run needs a display, and none is set (DISPLAY is empty); start it from a desktop session or under xvfb-run." >&2
  exit 1
fi
exec "$app"
