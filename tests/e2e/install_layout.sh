#!/usr/bin/env bash
# `cmake --install` into a temporary prefix puts each delivered piece where desktops and hosts look,
# and the installed LV2 bundle is one that lilv can load from there.
# Argument: the build folder.
source "$(dirname "$0")/e2e-common.sh"
build=$1
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

for file in bin/Corvane bin/corvane-render share/applications/corvane.desktop share/icons/hicolor/scalable/apps/corvane.svg \
            lib/lv2/Corvane.lv2/manifest.ttl lib/lv2/Corvane.lv2/dsp.ttl lib/lv2/Corvane.lv2/libCorvane.so \
            lib/vst3/Corvane.vst3/Contents/x86_64-linux/Corvane.so; do
  [ -s "$prefix/$file" ] || fail "$file is missing from the installed tree"
done
[ -x "$prefix/bin/Corvane" ] || fail "the installed application is not executable"
"$prefix/bin/corvane-render" --version | grep -qx 'corvane-render [0-9.]*' || fail "the installed corvane-render does not run"

# The desktop entry starts the installed program and names the installed icon.
desktop="$prefix/share/applications/corvane.desktop"
grep -qx 'Exec=Corvane' "$desktop" || fail "the desktop entry does not start Corvane"
grep -qx 'Icon=corvane' "$desktop" || fail "the desktop entry names no corvane icon"
grep -qx 'Type=Application' "$desktop" || fail "the desktop entry is not an application"
if command -v desktop-file-validate > /dev/null; then desktop-file-validate "$desktop"; fi

[ "$(LV2_PATH="$prefix/lib/lv2" lv2ls)" = urn:corvane:limiter ] || fail "lilv does not find the installed LV2 bundle"
echo "PASS: installed into $prefix"
