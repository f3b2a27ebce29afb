#!/usr/bin/env bash
# Configures a build directory once; later builds let CMake re-run itself when its files change.
set -euo pipefail
dir=$1; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "$@"
fi
