#!/usr/bin/env bash
# The package as Debian's tools judge it: lintian finds nothing, not even at the info level, beyond
# what the package's overrides file explains; the desktop entry and the AppStream metadata it ships
# validate, and the metadata names programs and a desktop entry that the package holds.
# Argument: the folder holding the package.
source "$(dirname "$0")/e2e-common.sh"
deb=$(ls "$1"/corvane_*.deb)

# Any line but lintian's warning that it runs as root (as the test machine does) is a finding,
# an unused override included.
lintian --display-info "$deb" > "$work/lintian.log" 2>&1 || true
findings=$(grep -v 'running with root privileges is not recommended' "$work/lintian.log" || true)
[ -z "$findings" ] || fail "lintian reports:
$findings"

dpkg-deb --extract "$deb" "$work/tree"
desktop="$work/tree/usr/share/applications/corvane.desktop"
desktop-file-validate "$desktop" > "$work/desktop.log" 2>&1 || fail "desktop-file-validate: $(cat "$work/desktop.log")"
[ ! -s "$work/desktop.log" ] || fail "desktop-file-validate: $(cat "$work/desktop.log")"

metainfo=$(ls "$work"/tree/usr/share/metainfo/*.metainfo.xml)
appstreamcli validate --no-net "$metainfo" > "$work/appstream.log" 2>&1 || fail "appstreamcli validate: $(cat "$work/appstream.log")"
grep -q '<launchable type="desktop-id">corvane.desktop</launchable>' "$metainfo" \
  || fail "the metadata does not launch corvane.desktop"
for program in $(sed -n 's|.*<binary>\(.*\)</binary>.*|\1|p' "$metainfo"); do
  [ -x "$work/tree/usr/bin/$program" ] || fail "the metadata provides $program, which the package lacks"
done
for program in $(ls "$work/tree/usr/bin"); do
  grep -q "<binary>$program</binary>" "$metainfo" || fail "the metadata does not list the program $program"
done
echo "PASS: lintian clean with $(grep -c '^corvane:' "$work/tree/usr/share/lintian/overrides/corvane") overrides; desktop entry and metadata valid"
