#!/usr/bin/env bash
# The tray in a real notification area: tray_ui_test.exe (the tray mode with
# a stand-in agent, see tray_ui_main.cpp) runs in Wine on an Xvfb display of
# its own. Wine shows notification icons in a window named "Wine System
# Tray"; this script finds it with xwininfo, hovers and clicks it with
# xdotool, reads the tooltips and the open menus back through the program's
# inspector, and keeps screenshots (ImageMagick's import) in the output
# folder: icon.png, tooltip.png, menu.png, menu-models.png, tooltip-paused.png
# (the agent steps aside while a game runs), menu-served.png (the menu with
# what was lent).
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
# Without -noreset the server resets whenever its last client has gone,
# and refuses connections meanwhile: the xwininfo or xdotool that comes
# then (before Wine's desktop holds a connection) would fail.
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp -noreset >"$out/xvfb.log" 2>&1 &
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
  cat "${tray_log:-}" >&2 2>/dev/null || true
  import -window root "$out/failure.png" 2>/dev/null || true
  exit 1
}
step() { echo "tray_ui: $*"; }

# wait_for SECONDS DESCRIPTION COMMAND...: until the command succeeds. A
# command may leave what it saw in $seen, which the failure then shows.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local until=$((SECONDS + limit)) seen=
  until "$@"; do
    if [ $SECONDS -ge $until ]; then
      [ -z "$seen" ] || what="$what; last seen:
$seen"
      fail "$what (waited ${limit}s)"
    fi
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

# request WHAT SECONDS: the inspector's answer (menus or tooltips) in
# $answer, or a failure when none came in time. Each request has a number,
# which its answer repeats: an answer to an earlier one that came late is
# never taken for it. (Not run in a subshell, which would lose the count.)
asked=0
answer=
request() {
  local what=$1 until=$((SECONDS + $2))
  asked=$((asked + 1))
  answer=
  rm -f "$fake/$what.txt"
  echo "$what $asked" >"$fake/request.tmp"
  mv "$fake/request.tmp" "$fake/request"
  until [ "$(head -n 1 "$fake/$what.txt" 2>/dev/null)" = "request $asked" ]; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.1
  done
  answer=$(tail -n +2 "$fake/$what.txt")
}
ask() { request "$1" 10 || fail "the tray did not answer '$1' (waited 10s)"; }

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
    ask tooltips
    tip=$(awk -F'\t' '$1 == "other" { print $2; exit }' <<<"$answer")
    [ -n "$tip" ] && break
    sleep 0.3
  done
  seen=$tip
  return 0
}
tooltip_is() { read_tooltip && [ "$tip" = "$1" ]; }
step "tooltip while connected"
wait_for 20 "the tooltip did not become the connected one" tooltip_is 'Corvane Hearthlink — connected (RTX 4090)'
import -window root -crop 500x80+0+0 "$out/tooltip.png"

# The open menus as the inspector saw them at one moment, in $menus: a line
# "mode menu" while the tray's thread is in a menu's loop, which it enters
# before the menu shows and leaves after it has gone ("mode none"), then a
# line for each entry of each menu shown: the menu's window, the entry's
# position, title, flags and rectangle on the screen. The window names the
# menu: one opened again has another.
menus=
read_menus() {
  ask menus
  menus=$answer
}
in_menu_loop() { [[ "$menus" == "mode menu"* ]]; }
menus_shown() { grep -q '^menu ' <<<"$menus"; }
# window_of TITLE: the window of the shown menu with that entry, once the
# entry has its place.
window_of() {
  awk -F'\t' -v t="$1" 'NF >= 5 && $3 == t { split($5, r, ","); if (r[3] > r[1] && r[4] > r[2]) { print $1; exit } }' <<<"$menus"
}
menu_has() { [ -n "$(window_of "$1")" ]; }
# titles WINDOW: that menu's entries as the user reads them.
titles() {
  awk -F'\t' -v m="$1" 'NF >= 5 && $1 == m { print ($4 ~ /separator/ ? "--" : $3) ($4 ~ /disabled/ ? " (disabled)" : "") }' <<<"$menus"
}
# entry_flags WINDOW TITLE: that entry's flags, if that menu is still shown.
entry_flags() { awk -F'\t' -v m="$1" -v t="$2" 'NF >= 5 && $1 == m && $3 == t { print $4 "."; exit }' <<<"$menus"; }
# connect_shown_as TEXT: reads the menus; the tray's menu shows its
# Connect entry as TEXT.
connect_shown_as() {
  read_menus
  seen=$(titles "$(window_of Quit)")
  grep -qx "$1" <<<"$seen"
}
# menu_is TITLE WANT: reads the menus; the one with the entry TITLE has
# the entries WANT (their titles, one a line).
menu_is() {
  read_menus
  seen=$(titles "$(window_of "$1")")
  [ "$seen" = "$2" ]
}

# Opens the menu with a right click on the icon, once the tray is done with
# the last one, and waits until it is shown with its entries in place. A
# click is given again only when the last went nowhere: no menu, and the
# tray not in a menu's loop, for some seconds. One given while the menu is
# still opening would close it.
open_menu() {
  local until=$((SECONDS + 30)) patience
  read_menus
  ! menu_has Quit || return 0
  while menus_shown || in_menu_loop; do
    [ $SECONDS -lt $until ] || fail "a menu stayed open before opening the menu"
    sleep 0.2
    read_menus
  done
  while [ $SECONDS -lt $until ]; do
    xdotool mousemove "$ix" "$iy" click 3
    patience=$((SECONDS + 6))
    while [ $SECONDS -lt $patience ] && [ $SECONDS -lt $until ]; do
      sleep 0.2
      read_menus
      menu_has Quit && return 0
      ! in_menu_loop || patience=$((SECONDS + 6))
    done
  done
  fail "the menu did not open (waited 30s)"
}
# Clicks beside the menus until none is shown, as on Windows, and waits
# until the tray has left the menu's loop.
close_menus() {
  local until=$((SECONDS + 15)) closing
  read_menus
  while menus_shown || in_menu_loop; do
    [ $SECONDS -lt $until ] || fail "the menu did not close (waited 15s)"
    xdotool mousemove 900 700 click 1
    closing=$((SECONDS + 3))
    while [ $SECONDS -lt $closing ]; do
      sleep 0.2
      read_menus
      { menus_shown || in_menu_loop; } || return 0
    done
  done
}
# point_at TITLE: moves onto the entry TITLE (then a small move, so that
# Wine sees motion over it) and waits a moment for that very menu, not one
# opened since, to show it selected; its window is then in $pointed.
pointed=
point_at() {
  local win x y
  read_menus
  read -r win x y < <(awk -F'\t' -v t="$1" 'NF >= 5 && $3 == t { split($5, r, ","); if (r[3] > r[1] && r[4] > r[2]) { print $1, int((r[1] + r[3]) / 2), int((r[2] + r[4]) / 2); exit } }' <<<"$menus")
  [ -n "$win" ] || return 1
  xdotool mousemove "$x" "$y"
  sleep 0.1
  xdotool mousemove $((x + 1)) "$y"
  local until=$((SECONDS + 2)) flags
  while :; do
    sleep 0.2
    read_menus
    flags=$(entry_flags "$win" "$1")
    [ -n "$flags" ] || return 1
    if [[ "$flags" == *hilite* ]]; then
      pointed=$win
      return 0
    fi
    [ $SECONDS -lt $until ] || return 1
  done
}
# click_entry TITLE [PARENT]: clicks the entry TITLE of the tray's menu, or
# of the submenu of its entry PARENT, once the pointer is on it and the
# menu shows it selected. A menu that closed or was opened again on the
# way (a click given again by open_menu can do either) is opened again and
# the entry pointed at anew. An entry that is a command closes its menu
# when clicked; while its menu stays, the click is given again. One that
# opens a submenu stays, and the caller waits for the submenu.
click_entry() {
  local title=$1 parent=${2:-} until=$((SECONDS + 40)) closing
  while :; do
    [ $SECONDS -lt $until ] || fail "could not click the entry '$title' (waited 40s)"
    read_menus
    if ! menu_has "$title"; then
      if ! menu_has Quit; then
        open_menu
      elif [ -n "$parent" ] && menu_has "$parent"; then
        # Selected, it shows its submenu.
        point_at "$parent" || true
      else
        fail "no entry '$title' in the open menu: $(titles "$(window_of Quit)")"
      fi
      continue
    fi
    point_at "$title" || continue
    xdotool click 1
    [[ "$(entry_flags "$pointed" "$title")" != *submenu* ]] || return 0
    closing=$((SECONDS + 5))
    while [ $SECONDS -lt $closing ]; do
      sleep 0.2
      # No answer: the tray is busy or ending (Quit), and the caller looks
      # for what the click did.
      request menus 3 || return 0
      menus=$answer
      [ -n "$(entry_flags "$pointed" "$title")" ] || return 0
    done
  done
}

step "menu"
open_menu
want=$'Connect to Corvane…\nPause\nModels  (serving 1 of 2)\n--\nOpen logs\nQuit'
wait_for 10 "the menu's entries were not the connected ones" menu_is Quit "$want"
import -window root -crop 640x360+0+0 "$out/menu.png"

step "an entry stays selected while the menu changes"
wait_for 10 "the entry 'Open logs' was not selected" point_at 'Open logs'
selected=$pointed
echo '{"state":"connecting","gpu":"RTX 4090","models":["llama3.1:8b"]}' >"$fake/status.json"
wait_for 10 "Connect was not disabled in the open menu" connect_shown_as 'Connect to Corvane… (disabled)'
# Read again: the inspector may have read the menu while it changed.
read_menus
[[ "$(entry_flags "$selected" 'Open logs')" == *hilite* ]] ||
  fail "the entry 'Open logs' lost its selection when the menu changed: $(entry_flags "$selected" 'Open logs')"
echo '{"state":"connected","gpu":"RTX 4090","models":["llama3.1:8b"]}' >"$fake/status.json"
wait_for 10 "Connect was not enabled again in the open menu" connect_shown_as 'Connect to Corvane…'

step "Models submenu"
click_entry 'Models  (serving 1 of 2)'
submenu_open() { read_menus && menu_has '⟳  Refresh list'; }
wait_for 5 "the Models submenu did not open" submenu_open
want=$'●  llama3.1:8b\n○  qwen2.5:14b   (not served yet)\n＋  Pull a model…\n⟳  Refresh list'
wait_for 5 "the Models submenu's entries were not the installed models" menu_is '⟳  Refresh list' "$want"
own_tip_is() {
  ask tooltips
  seen=$answer
  grep -qx "own	$1" <<<"$seen"
}
wait_for 5 "no tooltip for the Models entry" own_tip_is 'Models this machine has, and what it is serving'
import -window root -crop 640x360+0+0 "$out/menu-models.png"

step "Pull a model opens the pull window"
click_entry '＋  Pull a model…' 'Models  (serving 1 of 2)'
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

step "the agent steps aside while game.exe runs and tells what it lent"
# Since now: the menu shows the time alone, or with the date should the
# local day end meanwhile.
since=$(date -u +%Y-%m-%dT%H:%M:%SZ)
echo "{\"since\":\"$since\",\"sessions\":1,\"served\":42,\"refused\":0,\"failed\":1,\"canceled\":0,\"chunks\":900,\"bytes\":123456,\"models\":[{\"model\":\"llama3.1:8b\",\"served\":42}],\"connected_s\":600}" \
  >"$fake/stats.json"
echo '{"state":"paused","gpu":"RTX 4090","models":["llama3.1:8b"],"paused_while":"game.exe"}' \
  >"$fake/status.json"
wait_for 20 "the tooltip did not tell why the agent steps aside" tooltip_is \
  'Corvane Hearthlink — paused while game.exe runs'
import -window root -crop 500x80+0+0 "$out/tooltip-paused.png"
# The user's own Pause stays at hand while the agent steps aside.
served_menu=()
for day in '' "$(date -d "$since" +%Y-%m-%d) "; do
  served_menu+=("Connect to Corvane…
Pause
Models  (serving 1 of 2)
--
Served 42 requests since $day$(date -d "$since" +%H:%M) (disabled)
Open logs
Quit")
done
served_shown() {
  read_menus
  seen=$(titles "$(window_of Quit)")
  [ "$seen" = "${served_menu[0]}" ] || [ "$seen" = "${served_menu[1]}" ]
}
open_menu
# Asked with the models, every fifth poll: within 10 s.
wait_for 20 "the menu did not show what was lent" served_shown
import -window root -crop 640x360+0+0 "$out/menu-served.png"
close_menus

step "Pause, then the agent reports paused by the user too"
click_entry Pause
wait_for 10 "no pause command" grep -qx pause "$fake/commands.log"
echo '{"state":"paused","gpu":"RTX 4090","models":["llama3.1:8b"],"paused_while":"game.exe","user_paused":true}' \
  >"$fake/status.json"
wait_for 20 "the tooltip did not become the paused one" tooltip_is 'Corvane Hearthlink — paused'
# The poll that shows paused changes the entries first.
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
wait_for 20 "the long error tooltip was not cut to fit" long_tip_ok

step "agent unreachable"
echo down >"$fake/status.json"
rm -f "$fake/stats.json"
wait_for 20 "the tooltip did not become the unreachable one" tooltip_is 'Corvane Hearthlink — service unreachable'

step "Connect: the code shows, a page that is a program is not opened"
echo '{"state":"unenrolled"}' >"$fake/status.json"
wait_for 20 "the tooltip did not become the unconnected one" tooltip_is 'Corvane Hearthlink — not connected'
# Once asked, the agent reports the enrollment under way: the code stays.
echo '{"state":"connecting"}' >"$fake/status-after-enroll.json"
click_entry 'Connect to Corvane…'
wait_for 10 "no enroll command" grep -qx enroll "$fake/commands.log"
wait_for 20 "the tooltip did not show the code" tooltip_is \
  'Corvane Hearthlink — enter code WDJB-MJHT at the page that just opened'
grep -q 'could not open "file:///C:/windows/system32/winver.exe": not an absolute http or https URL' \
  "$tray_log" || fail "no refusal logged for the enrollment page"
xwininfo -root -tree | grep -qi winver && fail "the enrollment page's program was started"
# The click showed the code at once; the entry follows at the next poll,
# which may come while the menu is open.
open_menu
wait_for 10 "Connect is not disabled while connecting" connect_shown_as 'Connect to Corvane… (disabled)'
# The agent that lent went away; this one cannot tell.
! grep -q '^Served' <<<"$seen" || fail "what a gone agent lent is still shown: $seen"
close_menus

step "Open logs"
click_entry 'Open logs'
notepad_shown() { xwininfo -root -tree | grep -q '"agent.log - Notepad"'; }
wait_for 20 "the agent's log did not open" notepad_shown
"$wine_run" taskkill /f /im notepad.exe >/dev/null 2>&1 || true

step "Quit"
click_entry Quit
tray_gone() { ! kill -0 "$tray_pid" 2>/dev/null; }
wait_for 10 "the tray did not end after Quit" tray_gone
status=0
wait "$tray_pid" || status=$?
tray_pid=
[ "$status" -eq 0 ] || fail "the tray ended with status $status"
tray_shown && fail "the tray window is still shown"
grep -q 'tray 1.0.0 started (pid ' "$tray_log" || fail "no start line in the tray log"
# No full-screen application was ever in front; a shell that cannot tell is
# said once.
! grep -qx fullscreen "$fake/commands.log" || fail "the tray reported a full-screen application"
[ "$(grep -c 'cannot tell whether a full-screen application is in front' "$tray_log")" -le 1 ] ||
  fail "the full-screen check's failure was logged more than once"

step "passed; screenshots in $out"
