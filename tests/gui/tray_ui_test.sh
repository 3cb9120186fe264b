#!/usr/bin/env bash
# The tray in a real notification area: tray_ui_test.exe (the tray mode with
# a stand-in agent, see tray_ui_main.cpp) runs in Wine on an Xvfb display of
# its own. Wine shows notification icons in a window named "Wine System
# Tray"; this script finds it with xwininfo, hovers and clicks it with
# xdotool, reads the tooltips and the open menus back through the program's
# inspector, and keeps screenshots (ImageMagick's import) in the output
# folder: icon.png, tooltip.png, menu.png, menu-models.png.
#
# Usage: tray_ui_test.sh path/to/tray_ui_test.exe output-folder
set -euo pipefail

exe=$(realpath "$1")
out=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
wine_run=$here/scripts/wine-run

missing=()
for tool in Xvfb xdotool xwininfo import convert wine wineserver winepath iconv; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "tray_ui: missing ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
# A folder whose name cmd would act on if it were not quoted: a blank, "&",
# parentheses, "^" and "!". (Not "%OS%" as well: Wine's cmd expands
# variables again inside the value of one it expanded, which Windows' does
# not, so the path that reaches cmd through a variable would change there.)
app="$out/tray ui & (x86) ^dir!"
mkdir -p "$app"
cp "$exe" "$app/tray_ui_test.exe"
fake=$out/fake
mkdir -p "$fake"

# A prefix of its own, kept between runs: the shared one's desktop may have
# been started without a display.
export WINEPREFIX=${TRAY_UI_WINEPREFIX:-$(dirname "$out")/tray_ui_prefix}

display=
for d in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$d" ] && [ ! -e "/tmp/.X$d-lock" ]; then display=$d; break; fi
done
[ -n "$display" ] || { echo "tray_ui: no free X display number" >&2; exit 1; }
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=:$display

tray_pid=
cleanup() {
  if [ -n "$tray_pid" ]; then kill "$tray_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "tray_ui: FAIL: $*" >&2
  echo "--- tray.log" >&2
  cat "$tray_log" >&2 2>/dev/null || true
  import -window root "$out/failure.png" 2>/dev/null || true
  exit 1
}
step() { echo "tray_ui: $*"; }

# wait_for SECONDS DESCRIPTION COMMAND...: until the command succeeds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local until=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $until ] || fail "$what (waited ${limit}s)"
    sleep 0.2
  done
}

for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
xwininfo -root >/dev/null 2>&1 || fail "Xvfb did not start: $(cat "$out/xvfb.log")"

# A desktop of this display, not one left behind by an earlier run.
wineserver -k 2>/dev/null || true
"$wine_run" cmd /c exit 0 >/dev/null 2>&1 || true

tray_log=$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local/Tarnwick/tray.log
rm -f "$tray_log"

# What the stand-in agent and Ollama say at first.
echo '{"state":"connected","gpu":"RTX 4090","models":["llama3.1:8b"]}' >"$fake/status.json"
printf 'llama3.1:8b\nqwen2.5:14b\n' >"$fake/models.txt"
# An enrollment answer whose page is a program: it must not be opened.
echo '{"state":"connecting","verification_uri":"file:///C:/windows/system32/winver.exe","user_code":"WDJB-MJHT"}' \
  >"$fake/enroll.json"

# The icon settings as Windows 11 keeps them, the program named below a
# known folder, and no choice made yet.
settings='HKCU\Control Panel\NotifyIconSettings\4242'
"$wine_run" reg delete "$settings" /f >/dev/null 2>&1 || true
"$wine_run" reg add "$settings" /v ExecutablePath /t REG_SZ \
  /d '{F38BF404-1D43-42F2-9305-67DE0B28FC23}\tray ui & (x86) ^dir!\tray_ui_test.exe' /f >/dev/null 2>&1
# The agent's log, and Notepad for .log files as on Windows.
mkdir -p "$WINEPREFIX/drive_c/ProgramData/Tarnwick"
echo "2026-01-01T00:00:00Z agent log" >"$WINEPREFIX/drive_c/ProgramData/Tarnwick/agent.log"
"$wine_run" reg add 'HKCR\.log' /ve /d txtfile /f >/dev/null 2>&1

step "starting the tray"
TW_TRAY_FAKE_DIR=$(winepath -w "$fake" 2>/dev/null) "$wine_run" "$app/tray_ui_test.exe" \
  >"$out/tray.out" 2>&1 &
tray_pid=$!

tray_window() { xwininfo -root -tree | awk '/"Wine System Tray"/ { print $1; exit }'; }
tray_shown() {
  local id
  id=$(tray_window)
  [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'
}
wait_for 60 "the tray window did not appear" tray_shown
win=$(tray_window)
read -r wx wy wh < <(xwininfo -id "$win" |
  awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } /Height/ { h = $NF }
       END { print x, y, h }')
# The first icon is a square at the left of the tray window.
ix=$((wx + wh / 2))
iy=$((wy + wh / 2))

# ask WHAT: the inspector's answer (menus or tooltips).
ask() {
  rm -f "$fake/$1.txt"
  echo "$1" >"$fake/request"
  wait_for 10 "the tray did not answer '$1'" test -f "$fake/$1.txt"
  cat "$fake/$1.txt"
}

icon_painted() {
  import -window "$win" "$out/icon.png" 2>/dev/null &&
    [ "$(convert "$out/icon.png" -crop "${wh}x${wh}+0+0" -format %k info:)" -gt 8 ]
}
wait_for 10 "the icon shows no picture" icon_painted
step "icon shown in window $win at $ix,$iy"

step "icon promotion"
promoted() { "$wine_run" reg query "$settings" /v IsPromoted 2>/dev/null | grep -q 'REG_DWORD *0x1'; }
wait_for 15 "IsPromoted was not set to 1" promoted
grep -q 'tray: promoted notification icon to the taskbar' "$tray_log" || fail "no promotion log line"

# The icon's tooltip as the notification area shows it, in $tip: hovering
# makes Wine show it, and its window gives its text.
tip=
read_tooltip() {
  tip=
  xdotool mousemove 600 500
  sleep 0.3
  xdotool mousemove "$ix" "$iy"
  sleep 0.2
  xdotool mousemove $((ix + 1)) $((iy + 1))
  local until=$((SECONDS + 4))
  while [ $SECONDS -lt $until ]; do
    tip=$(ask tooltips | awk -F'\t' '$1 == "other" { print $2; exit }')
    [ -n "$tip" ] && return 0
    sleep 0.3
  done
  return 0
}
tooltip_is() { read_tooltip && [ "$tip" = "$1" ]; }
step "tooltip while connected"
wait_for 20 "tooltip stayed '$tip'" tooltip_is 'Corvane Hearthlink — connected (RTX 4090)'
import -window root -crop 500x80+0+0 "$out/tooltip.png"

menu_lines() { ask menus | awk -F'\t' 'NF >= 5'; }
# The centre of the open menu's entry with that title.
entry_xy() {
  menu_lines | awk -F'\t' -v t="$1" '$3 == t { split($5, r, ","); print int((r[1] + r[3]) / 2), int((r[2] + r[4]) / 2); exit }'
}
menu_has() { menu_lines | grep -q "	$1	"; }
menu_open() { menu_has Quit; }
# A click on the icon opens the menu; one that Wine let pass while it was
# still busy with the previous menu is given again.
open_menu() {
  local try
  for try in 1 2 3; do
    xdotool mousemove "$ix" "$iy" click 3
    local until=$((SECONDS + 3))
    while [ $SECONDS -lt $until ]; do
      menu_open && return 0
      sleep 0.2
    done
  done
  fail "the menu did not open"
}
close_menus() {
  local until=$((SECONDS + 5))
  while [ -n "$(menu_lines)" ]; do
    [ $SECONDS -lt $until ] || fail "the menu did not close"
    # A click beside a menu closes it, as on Windows.
    xdotool mousemove 900 700 click 1
    sleep 0.3
  done
}
entry_lit() { menu_lines | awk -F'\t' -v t="$1" '$3 == t && $4 ~ /hilite/ { found = 1 } END { exit !found }'; }
# pointed_at X Y TITLE: moves onto X,Y (a small move, so that Wine sees
# motion) and tells whether the menu shows that entry selected.
pointed_at() {
  xdotool mousemove "$1" "$2"
  sleep 0.1
  xdotool mousemove $(($1 + 1)) "$2"
  entry_lit "$3"
}
# Points at the entry until the menu shows it selected, then clicks it. The
# entry's place is read again on every try: a menu that Wine opened a second
# time (a click given again by open_menu) may sit elsewhere than the first.
point_at_entry() {
  local xy x y
  xy=$(entry_xy "$1")
  [ -n "$xy" ] || return 1
  read -r x y <<<"$xy"
  pointed_at "$x" "$y" "$1"
}
click_entry() {
  [ -n "$(entry_xy "$1")" ] || fail "no entry '$1' in the open menu"
  wait_for 10 "the entry '$1' was not selected" point_at_entry "$1"
  xdotool click 1
}
top_titles() { menu_lines | awk -F'\t' -v m="$1" '$1 == m { print ($4 ~ /separator/ ? "--" : $3) ($4 ~ /disabled/ ? " (disabled)" : "") }'; }
menu_of() { menu_lines | awk -F'\t' -v t="$1" '$3 == t { print $1; exit }'; }

step "menu"
open_menu
top=$(top_titles "$(menu_of Quit)")
want=$'Connect to Corvane…\nPause\nModels  (serving 1 of 2)\n--\nOpen logs\nQuit'
[ "$top" = "$want" ] || fail "menu entries were:
$top"
import -window root -crop 640x360+0+0 "$out/menu.png"

step "Models submenu"
click_entry 'Models  (serving 1 of 2)'
wait_for 5 "the Models submenu did not open" menu_has '⟳  Refresh list'
sub=$(top_titles "$(menu_of '⟳  Refresh list')")
want=$'●  llama3.1:8b\n○  qwen2.5:14b   (not served yet)\n＋  Pull a model…\n⟳  Refresh list'
[ "$sub" = "$want" ] || fail "Models submenu entries were:
$sub"
ask tooltips | grep -q $'^own\tModels this machine has, and what it is serving$' ||
  fail "no tooltip for the Models entry: $(cat "$fake/tooltips.txt")"
import -window root -crop 640x360+0+0 "$out/menu-models.png"

step "Pull a model opens the pull window"
click_entry '＋  Pull a model…'
wait_for 20 "the pull window did not start" test -f "$fake/pull-started"
grep -qF 'tray ui & (x86) ^dir!\tray_ui_test.exe -pull' "$fake/pull-started" ||
  fail "pull window started as: $(cat "$fake/pull-started")"
console_shown() {
  local id
  for id in $(xwininfo -root -tree | awk '/\("conhost.exe" "conhost.exe"\)/ { print $1 }'); do
    xwininfo -id "$id" | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
wait_for 10 "the pull window has no console window" console_shown
wait_for 5 "no log line for the pull window" grep -q 'opened a pull window' "$tray_log"
touch "$fake/pull-close"
console_gone() { ! console_shown; }
wait_for 20 "the pull window did not close" console_gone

step "Pause, then the agent reports paused"
open_menu
click_entry Pause
wait_for 10 "no pause command" grep -qx pause "$fake/commands.log"
echo '{"state":"paused","gpu":"RTX 4090","models":["llama3.1:8b"]}' >"$fake/status.json"
wait_for 20 "tooltip stayed '$tip'" tooltip_is 'Corvane Hearthlink — paused'
open_menu
menu_has Resume || fail "no Resume entry while paused"
! menu_has Pause || fail "Pause still shown while paused"
close_menus

step "error state with a long message"
long=$(printf 'x%.0s' $(seq 200))
echo "{\"state\":\"error\",\"error\":\"dial broker: $long\"}" >"$fake/status.json"
long_tip_ok() {
  read_tooltip
  [[ "$tip" == "Corvane Hearthlink — error: dial broker: xxx"*"…" ]] &&
    [ "$(printf %s "$tip" | iconv -f UTF-8 -t UTF-16LE | wc -c)" -eq 254 ]
}
wait_for 20 "long error tooltip was '$tip'" long_tip_ok

step "agent unreachable"
echo down >"$fake/status.json"
wait_for 20 "tooltip stayed '$tip'" tooltip_is 'Corvane Hearthlink — service unreachable'

step "Connect: the code shows, a page that is a program is not opened"
echo '{"state":"unenrolled"}' >"$fake/status.json"
wait_for 20 "tooltip stayed '$tip'" tooltip_is 'Corvane Hearthlink — not connected'
# Once asked, the agent reports the enrollment under way: the code stays.
echo '{"state":"connecting"}' >"$fake/status-after-enroll.json"
open_menu
click_entry 'Connect to Corvane…'
wait_for 10 "no enroll command" grep -qx enroll "$fake/commands.log"
wait_for 20 "tooltip stayed '$tip'" tooltip_is \
  'Corvane Hearthlink — enter code WDJB-MJHT at the page that just opened'
grep -q 'could not open "file:///C:/windows/system32/winver.exe": not an absolute http or https URL' \
  "$tray_log" || fail "no refusal logged for the enrollment page"
xwininfo -root -tree | grep -qi winver && fail "the enrollment page's program was started"
open_menu
menu_has 'Connect to Corvane…' && top_titles "$(menu_of Quit)" | grep -qx 'Connect to Corvane… (disabled)' ||
  fail "Connect is not disabled while connecting"
close_menus

step "Open logs"
open_menu
click_entry 'Open logs'
notepad_shown() { xwininfo -root -tree | grep -q '"agent.log - Notepad"'; }
wait_for 20 "the agent's log did not open" notepad_shown
"$wine_run" taskkill /f /im notepad.exe >/dev/null 2>&1 || true

step "Quit"
open_menu
click_entry Quit
tray_gone() { ! kill -0 "$tray_pid" 2>/dev/null; }
wait_for 10 "the tray did not end after Quit" tray_gone
status=0
wait "$tray_pid" || status=$?
tray_pid=
[ "$status" -eq 0 ] || fail "the tray ended with status $status"
tray_shown && fail "the tray window is still shown"
grep -q 'tray 1.0.0 started (pid ' "$tray_log" || fail "no start line in the tray log"

step "passed; screenshots in $out"
