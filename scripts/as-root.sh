#!/usr/bin/env bash
# Runs a command as root: directly when we are root, else through sudo.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec "$@"
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  exec sudo "$@"
elif command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
  exec sudo "$@"
else
  echo "Installing packages needs root or sudo, and neither is available here." >&2
  exit 1
fi
