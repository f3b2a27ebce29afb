#!/usr/bin/env bash
# The standalone application on a private X display: its window, a clean quit from either close
# route, the settings file it writes, and a parameter changed in the window surviving a restart.
# Arguments: the application, the CorvaneE2ETool executable.
source "$(dirname "$0")/e2e-common.sh"
app=$1
tool=$2

# A home of its own, so the settings file starts absent and nobody else's is touched; JACK only on a
# server that does not exist, so the application neither starts one nor joins another test's.
export HOME="$work/home"
mkdir -p "$HOME"
export JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="corvane-e2e-none-$$"
settings="$HOME/.config/Corvane.settings" # JUCE's place for it on Linux
start_xvfb
"$tool" wm-atoms # what a window manager would have created, for the WM_DELETE_WINDOW route

# Editor coordinates of the link switch's tick box and of its caption.
tick_box=(471 42 16 16) caption=(492 43 80 14)

app_pid= window=
find_window() { xdotool search --onlyvisible --name '^Corvane$' | head -n 1 | grep .; }

start_app() { # run-name
  "$app" > "$work/app-$1.log" 2>&1 &
  app_pid=$!
  background_pids+=("$app_pid")
  wait_for 20 "the Corvane window appearing" find_window
  window=$(find_window)
}

# dark_fraction X Y W H: the share of dark pixels in that part of the editor, as on screen.
dark_fraction() {
  local x=$(($1 + border)) y=$(($2 + border + title_bar + banner))
  import -window "$window" png:- | convert - +repage -crop "$3x$4+$x+$y" +repage \
    -colorspace gray -threshold 40% -format '%[fx:1-mean]' info:
}
caption_painted() { awk -v f="$(dark_fraction "${caption[@]}")" 'BEGIN { exit !(f > 0.05) }'; }
tick_shown() { awk -v f="$(dark_fraction "${tick_box[@]}")" 'BEGIN { exit !(f > 0.02) }'; }
tick_hidden() { ! tick_shown; }

# quit_app button|message: the close button in JUCE's title bar, or the WM_DELETE_WINDOW message a
# window manager sends. Either way the application must save and exit with status 0.
quit_app() {
  if [ "$1" = button ]; then
    local width
    width=$(xwininfo -id "$window" | awk '/Width:/ { print $2 }')
    xdotool mousemove --window "$window" $((width - 18)) 14 click 1
  else
    "$tool" close-window "$window"
  fi
  local deadline=$((SECONDS + 15))
  while kill -0 "$app_pid" 2> /dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the application did not quit within 15 s of the $1 close"
    sleep 0.1
  done
  local status=0
  wait "$app_pid" || status=$?
  unset 'background_pids[-1]'
  [ "$status" -eq 0 ] || fail "the application exited with status $status after the $1 close"
}

# saved_parameters: the settings file's filterState, decoded to the PARAMETERS XML, as id=value lines.
saved_parameters() {
  grep -q '<VALUE name="filterState" val="[^"]' "$settings" || fail "the settings file holds no filterState"
  "$tool" settings-read "$settings" > "$work/saved.txt" || fail "filterState does not decode to the PARAMETERS XML"
  grep -v '^deviceType=' "$work/saved.txt"
}

# What the processor itself stores with the link off: the state the window must have saved.
"$tool" settings-write "$work/expected.settings" --set link=0
expected=$("$tool" settings-read "$work/expected.settings" | grep -v '^deviceType=')
[ "$(cut -d= -f1 <<< "$expected" | sort | tr '\n' ' ')" = "link makeup mix release threshold " ] \
  || fail "the processor's own state does not list the five parameters: $expected"

# First run: a fresh start, so the feedback guard is on and its banner shows.
start_app first
[ "$(xdotool getwindowname "$window")" = Corvane ] || fail "the window is titled '$(xdotool getwindowname "$window")', not Corvane"
read -r width height < <(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
editor_size="$((width - 2 * border))x$((height - 2 * border - title_bar - banner))"
[ "$editor_size" = 620x300 ] || fail "the editor is $editor_size (window ${width}x$height), not 620x300"
xprop -id "$window" WM_NORMAL_HINTS | grep -q "minimum size: $width by $height" && xprop -id "$window" WM_NORMAL_HINTS | grep -q "maximum size: $width by $height" \
  || fail "the window can be resized: $(xprop -id "$window" WM_NORMAL_HINTS)"
xprop -id "$window" WM_PROTOCOLS | grep -q WM_DELETE_WINDOW || fail "the window does not accept WM_DELETE_WINDOW"

wait_for 10 "the editor's first paint" caption_painted
tick_shown || fail "the link switch does not show its tick at start-up (link is on by default)"
xdotool mousemove --window "$window" $((527 + border)) $((51 + border + title_bar + banner)) click 1
wait_for 10 "the tick disappearing after the click on the link switch" tick_hidden
quit_app button

[ -s "$settings" ] || fail "no settings file at $settings after the first run"
grep -q '<VALUE name="shouldMuteInput" val="1"' "$settings" || fail "the first run did not store the feedback guard as on"
saved=$(saved_parameters)
[ "$saved" = "$expected" ] || fail "after the click the saved state is
$saved
and not the processor's own state with the link off:
$expected"

# Second run: the window comes back with the link off, and quitting by message keeps it off.
start_app second
wait_for 10 "the editor's first paint" caption_painted
tick_hidden || fail "after a restart the link switch shows its tick again: the saved state was not restored"
quit_app message
saved=$(saved_parameters)
[ "$saved" = "$expected" ] || fail "after the second run the saved state is
$saved
and not
$expected"

echo "PASS: window Corvane with a 620x300 editor; both close routes exit 0; the link switch set off in the window stays off across a restart"
