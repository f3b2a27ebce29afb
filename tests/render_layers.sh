#!/usr/bin/env bash
# The renderer's layers point one way: the command line (render/cli/) builds on the renderer, and
# nothing below it includes the command line's headers.
# Argument: the source tree.
set -uo pipefail
cd "$1" || exit 1
found=$(grep -rn '#include "render/cli/' render --include='*.h' --include='*.cpp' | grep -v '^render/cli/')

if [ -n "$found" ]; then
  echo "render/cli/ included from below the command line:"
  echo "$found"
  exit 1
fi
