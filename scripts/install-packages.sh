#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Corvane need.
# Idempotent: when every package is already installed it does nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxi-dev libgl-dev
  libcurl4-gnutls-dev libflac-dev libogg-dev libvorbis-dev libopus-dev libopusfile-dev libopusenc-dev
  libjpeg-dev libpng-dev libwebp-dev zlib1g-dev fonts-dejavu-core
  googletest libgtest-dev libgmock-dev libbenchmark-dev strace
  clang libclang-rt-14-dev
  xvfb xauth x11-utils xdotool imagemagick sox time jq
  libsndfile1-dev libmpg123-dev libmp3lame-dev libebur128-dev libtag1-dev libsoxr-dev flac python3-mutagen parallel
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libexpat1-dev
  lilv-utils serdi jalv jackd2
  liblilv-dev x42-plugins lsp-plugins-lv2 espeak-ng python3-numpy
  dpkg-dev file lintian desktop-file-utils appstream
  slurmctld slurmd slurm-client munge iproute2
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
"$here/as-root.sh" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
"$here/as-root.sh" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
