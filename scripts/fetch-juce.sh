#!/usr/bin/env bash
# Downloads JUCE 9 from Debian's sid suite and unpacks it into a project-local cache.
# Nothing is installed system-wide: sid's binaries need a newer C library than bookworm has.
# Idempotent: an unpacked cache is left as it is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${JUCE_CACHE:-$(cd "$here/.." && pwd)/.cache/juce}
packages=(juce-modules-source juce-modules-source-data)

if [ -f "$cache/root/.complete" ]; then
  exit 0
fi

mirror=$("$here/debian-mirror.sh")
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ ! -r "$keyring" ]; then
  echo "The Debian archive keyring is missing, so sid's package lists cannot be verified." >&2
  exit 1
fi

apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$cache/debs"
cat > "$apt_dir/sources.list" <<SOURCES
deb [signed-by=$keyring] $mirror sid main
SOURCES

apt_options=(
  -o Dir::Etc::SourceList="$apt_dir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir"
  -o Dir::Cache::archives="$apt_dir/archives"
  -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)"
)

echo "Fetching JUCE from Debian sid into $cache"
apt-get "${apt_options[@]}" -qq update
(cd "$cache/debs" && rm -f ./*.deb && apt-get "${apt_options[@]}" -qq download "${packages[@]}")

rm -rf "$cache/root"
mkdir -p "$cache/root"
for deb in "$cache/debs"/*.deb; do
  dpkg-deb -x "$deb" "$cache/root"
done

juce_cmake=$(find "$cache/root/usr/lib" -maxdepth 3 -type d -name 'JUCE-*' | head -n 1)
if [ -z "$juce_cmake" ] || [ ! -f "$juce_cmake/JUCEUtils.cmake" ]; then
  echo "The downloaded JUCE packages hold no JUCEUtils.cmake." >&2
  exit 1
fi
touch "$cache/root/.complete"
echo "JUCE ready: $(basename "$juce_cmake")"
