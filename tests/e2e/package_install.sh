#!/usr/bin/env bash
# The package installed with apt, as a user would install it: lilv finds the LV2 plug-in in the
# system's folder, the VST3 bundle is where hosts look, the installed application shows its 620x300
# editor on a private X display, and corvane-render runs when the package has it. Then a purge
# leaves none of the package's files behind.
#
# It touches nothing it did not bring: it skips when a corvane package is known to dpkg already, when
# any file of the package is already on the system, or when installing would upgrade or remove a
# package. However it ends, it purges the package and every dependency its install pulled in; a
# marker file lists them first, so that a run that is killed is undone by the next one.
# Needs root or password-less sudo; skipped otherwise.
# Argument: the folder holding the package.
source "$(dirname "$0")/e2e-common.sh"
deb=$(ls "$1"/corvane_*.deb)
marker=/var/tmp/corvane-package-test.packages

skip() { echo "SKIP: $*"; exit 77; }
if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
elif sudo -n true 2> /dev/null; then
  as_root() { sudo -n "$@"; }
else
  skip "installing a package needs root or password-less sudo"
fi
# In a session of its own, so that a test killed part-way (a timeout, Ctrl-C) does not take apt and
# dpkg down with it in the middle of their work; the marker below then undoes what they did.
apt_get() { as_root setsid --wait env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"; }
installed_packages() { dpkg-query -W -f='${Package} ${db:Status-Status}\n' | awk '$2 == "installed" { print $1 }' | sort; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Purges what the marker lists and is still installed, then the marker.
undo_install() {
  [ -f "$marker" ] || return 0
  local listed=() package
  for package in $(cat "$marker"); do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null)" = installed ] && listed+=("$package")
  done
  if [ ${#listed[@]} -gt 0 ]; then
    apt_get purge "${listed[@]}" >> "$work/apt-purge.log" 2>&1 || { echo "FAIL: apt-get purge ${listed[*]} failed" >&2; return 1; }
  fi
  as_root rm -f "$marker"
}
e2e_cleanup_hook() { undo_install; }

# One run at a time, from any checkout: then a marker found here is a stopped run's, not another
# run's in progress. apt, started from here, holds the lock too until it has finished.
lock=/run/lock/corvane-package-test.lock
if [ -w "$lock" ] || [ ! -e "$lock" ]; then exec 9>> "$lock"; else exec 9< "$lock"; fi
flock -w 300 9 || fail "another run of this test held $lock for 5 minutes"

if [ -f "$marker" ]; then
  echo "A stopped run left $(tr '\n' ' ' < "$marker")installed; purging it first."
  # dpkg must finish whatever that run's end interrupted before it can remove anything.
  [ -z "$(dpkg --audit)" ] || as_root dpkg --configure -a > "$work/dpkg-configure.log" 2>&1 || fail "dpkg --configure -a failed"
  undo_install || fail "could not undo the stopped run"
fi

status=$(dpkg-query -W -f='${db:Status-Status}' corvane 2> /dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || skip "dpkg knows a corvane package here already ($status); this test installs and purges its own"

# The package's paths, and which of its folders exist before: those must still exist after the purge.
dpkg-deb --contents "$deb" | awk '{ print substr($1, 1, 1), substr($6, 2) }' | sed 's|/$||' > "$work/contents.txt"
existing_dirs=()
while read -r type path; do
  if [ -z "$path" ]; then
    continue
  elif [ "$type" = d ]; then
    [ -d "$path" ] && existing_dirs+=("$path")
  elif [ -e "$path" ] || [ -L "$path" ]; then
    owner=$(dpkg -S "$path" 2> /dev/null | cut -d: -f1 || true)
    skip "$path is on this machine already (${owner:+from the package }${owner:-from no package}); a Corvane installed by other means is left alone"
  fi
done < "$work/contents.txt"

# apt reads the package as its own unprivileged user.
chmod 755 "$work"
cp "$deb" "$work/"
local_deb="$work/$(basename "$deb")"
chmod 644 "$local_deb"

# What the install will bring, from a dry run: only new packages, or the machine would not go back.
before=$(installed_packages)
apt-get -s -q install --no-install-recommends "$local_deb" > "$work/apt-simulate.log" 2>&1 || fail "apt-get cannot install the package"
! grep -q '^Remv \|^Inst [^ ]* \[' "$work/apt-simulate.log" \
  || skip "installing would upgrade or remove packages: $(grep '^Remv \|^Inst [^ ]* \[' "$work/apt-simulate.log" | tr '\n' ' ')"
added=$(awk '$1 == "Inst" { print $2 }' "$work/apt-simulate.log")
grep -qx corvane <<< "$added" || fail "the dry run does not install corvane: $(cat "$work/apt-simulate.log")"
as_root tee "$marker" <<< "$added" > /dev/null

start=$(now)
apt_get install --no-install-recommends "$local_deb" > "$work/apt-install.log" 2>&1 || fail "apt-get install failed"
install_time=$(seconds_since "$start")
[ "$(dpkg-query -W -f='${db:Status-Status}' corvane)" = installed ] || fail "corvane is not installed after apt-get install"
dpkg -L corvane | grep -v '^/\.$' > "$work/owned.txt"

start=$(now)
[ "$(LV2_PATH=/usr/lib/lv2 lv2ls | grep -cx urn:corvane:limiter)" -eq 1 ] || fail "lv2ls does not list urn:corvane:limiter in /usr/lib/lv2"
# The symbol each host looks up, still there after stripping. (Read whole: grep -q would cut nm off.)
exports() { nm -D --defined-only "$1" | awk '{ print $NF }'; }
grep -qx lv2_descriptor <<< "$(exports /usr/lib/lv2/Corvane.lv2/libCorvane.so)" || fail "the LV2 binary exports no lv2_descriptor"
vst3=(/usr/lib/vst3/Corvane.vst3/Contents/*-linux/Corvane.so)
[ -f "${vst3[0]}" ] || fail "no VST3 bundle in /usr/lib/vst3"
grep -qx GetPluginFactory <<< "$(exports "${vst3[0]}")" || fail "the VST3 binary exports no GetPluginFactory"

# The installed application, on a display and in a home of its own, with no JACK server to join.
export HOME="$work/home" JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="corvane-e2e-none-$$"
mkdir -p "$HOME"
start_xvfb
window_start=$(now)
/usr/bin/Corvane > "$work/app.log" 2>&1 &
background_pids+=($!)
find_window() { xdotool search --onlyvisible --name '^Corvane$' | head -n 1 | grep .; }
wait_for 20 "the installed application's window appearing" find_window
window_time=$(seconds_since "$window_start")
read -r width height < <(xwininfo -id "$(find_window)" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
editor_size="$((width - 2 * border))x$((height - 2 * border - title_bar - banner))"
[ "$editor_size" = 620x300 ] || fail "the installed application's editor is $editor_size, not 620x300"

render_checked=
if grep -qx /usr/bin/corvane-render "$work/owned.txt"; then
  version=$(/usr/bin/corvane-render --version) || fail "corvane-render --version failed"
  [ "$(wc -l <<< "$version")" -eq 1 ] && grep -qF 1.0.0 <<< "$version" || fail "corvane-render --version printed '$version'"
  render_checked=", corvane-render --version"
fi
checks_time=$(seconds_since "$start")

# Purge with the application stopped, as e2e_cleanup would stop it.
kill "${background_pids[-1]}" && wait "${background_pids[-1]}" 2> /dev/null || true
unset 'background_pids[-1]'
start=$(now)
undo_install || fail "the purge failed"
purge_time=$(seconds_since "$start")

status=$(dpkg-query -W -f='${db:Status-Status}' corvane 2> /dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "after the purge dpkg still has corvane as $status"
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder that was there before stays, as does one that now holds only other packages' files.
    grep -qxF "$path" <<< "$(printf '%s\n' "${existing_dirs[@]}")" && continue
    [ -z "$(ls -A "$path")" ] || continue
    fail "the purge left the folder $path"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    fail "the purge left $path"
  fi
done < "$work/owned.txt"
after=$(installed_packages)
gone=$(comm -23 <(echo "$before") <(echo "$after"))
[ -z "$gone" ] || fail "packages installed before the test are gone: $gone"
left=$(comm -12 <(echo "$added") <(echo "$after"))
[ -z "$left" ] || fail "packages the install brought are still installed: $left"

echo "PASS: installed $(echo $added) and purged it; lv2ls, the VST3 bundle, a 620x300 window$render_checked"
echo "TIMES: install ${install_time} s, checks ${checks_time} s (window after ${window_time} s), purge ${purge_time} s"
