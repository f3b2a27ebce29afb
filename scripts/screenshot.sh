#!/usr/bin/env bash
# Starts the standalone application on a virtual display, photographs its window into
# docs/corvane.png, and stops it again. Optional arguments: the application, the picture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-$root/build/release/Corvane_artefacts/Release/Standalone/Corvane}
picture=${2:-$root/docs/corvane.png}

source "$root/scripts/app-on-xvfb.sh"
command -v import > /dev/null || { echo "import is missing: run scripts/install-packages.sh." >&2; exit 1; }
start_app_on_xvfb "$app"

# Give the first paint time to reach the screen.
sleep 1.5
mkdir -p "$(dirname "$picture")"
import -window "$window" "$picture"
echo "Saved $picture"
