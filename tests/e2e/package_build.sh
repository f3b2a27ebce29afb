#!/usr/bin/env bash
# `make package`'s script on the release build: the package's name and control fields, and its
# refusals (a missing tool, a build that lacks a part), each one sentence with a non-zero exit and
# no package left behind. Leaves the package in the output folder for the lint and install tests.
# Arguments: the build folder, the folder for the package.
source "$(dirname "$0")/e2e-common.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
out=$2

bash "$root/scripts/make-package.sh" "$build" "$out" > "$work/make-package.log" 2>&1 \
  || fail "make-package.sh failed: $(cat "$work/make-package.log")"
deb="$out/corvane_1.0.0-1_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb") in $out: $(ls "$out")"

field() { dpkg-deb --field "$deb" "$1"; }
for expected in "Package corvane" "Version 1.0.0-1" "Section sound" "Priority optional"; do
  read -r name value <<< "$expected"
  [ "$(field "$name")" = "$value" ] || fail "$name is '$(field "$name")', not '$value'"
done
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
# What the application uses when it is there: a JACK server and a font.
for recommended in "jackd2 | pipewire-jack" fonts-dejavu-core; do
  grep -qF "$recommended" <<< "$(field Recommends)" || fail "Recommends lacks '$recommended': $(field Recommends)"
done
# The renderer's libraries, found by dpkg-shlibdeps: files through libsndfile and libmpg123, MP3
# written by LAME, Opus decoded by libopusfile, containers and AAC through FFmpeg's libavformat,
# libavcodec and libavutil (named with their ABI's number), sample rates through libsoxr, tags through TagLib;
# fontconfig's, whose configuration (fontconfig-config, which depends on a font) tells JUCE where the
# fonts are that the renderer's pictures (--plot) write their text in; expat's, which reads every
# saved state.
# JUCE's codec libraries are not linked, nor libebur128 (the renderer measures loudness itself;
# the library is only the tests' oracle).
for library in libsndfile1 libmpg123-0 libmp3lame0 libopusfile0 'libavformat[0-9]+' 'libavcodec[0-9]+' 'libavutil[0-9]+' libsoxr0 libtag1v5 libfontconfig1 libexpat1; do
  grep -qE "(^|, )$library( |,|$)" <<< "$(field Depends)" || fail "Depends lacks $library: $(field Depends)"
done
! grep -qE "libflac|libvorbis|libebur128" <<< "$(field Depends)" || fail "Depends names a library nothing uses: $(field Depends)"
! grep -qE "libebur128" <<< "$(field Depends)" || fail "Depends names libebur128, which the programs no longer link: $(field Depends)"
# A one-line synopsis, then a paragraph of several lines.
description=$(field Description)
[ "$(wc -l <<< "$description")" -ge 4 ] || fail "the description is not a synopsis and a paragraph: $description"

# refused WHAT EXPECTED COMMAND...: COMMAND fails with one line on stderr that contains EXPECTED,
# and leaves no package.
refused() {
  local what=$1 expected=$2; shift 2
  local refusal_out="$work/out-$RANDOM"
  if "$@" "$refusal_out" > "$work/refusal.out" 2> "$work/refusal.err"; then
    fail "make-package.sh succeeded with $what"
  fi
  [ "$(wc -l < "$work/refusal.err")" -eq 1 ] && grep -qF "$expected" "$work/refusal.err" \
    || fail "with $what, make-package.sh said '$(cat "$work/refusal.err")', not one line naming '$expected'"
  ! ls "$refusal_out"/*.deb > /dev/null 2>&1 || fail "with $what, a package was left in $refusal_out"
}

# A machine without dpkg-shlibdeps: every other tool is there.
mkdir "$work/bin"
for tool in cpack dpkg-deb file strip gzip; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
refused "dpkg-shlibdeps missing" "dpkg-shlibdeps is missing" env PATH="$work/bin" "$(command -v bash)" "$root/scripts/make-package.sh" "$build"

# A build that lacks a part: the same configuration, with one more part that is not there.
mkdir "$work/broken"
cat > "$work/broken/CPackConfig.cmake" << EOF
include("$build/CPackConfig.cmake")
list(APPEND CPACK_CORVANE_PARTS lib/lv2/Corvane.lv2/presets.ttl)
EOF
refused "a part missing from the build" "would lack /usr/lib/lv2/Corvane.lv2/presets.ttl" bash "$root/scripts/make-package.sh" "$work/broken"

echo "PASS: $(tail -n 2 "$work/make-package.log" | tr '\n' ' ')"
