#!/usr/bin/env bash
# Prints the Debian archive URI that this machine's apt sources already use.
set -euo pipefail

uris=$(
  { grep -hE '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -E 's/^[[:space:]]*URIs:[[:space:]]*//' | tr ' ' '\n'
    grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
      | sed -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' | awk '{print $1}'
  } || true
)

# The main archive, not the security one or a third-party repository.
mirror=$(printf '%s\n' "$uris" | grep -E '/debian/?$' | grep -v -- '-security' | head -n 1 || true)
if [ -z "$mirror" ]; then
  echo "No Debian mirror was found in this machine's apt sources, so JUCE cannot be downloaded." >&2
  exit 1
fi
printf '%s\n' "${mirror%/}"
