#!/bin/sh
# Drives "quillet view" on a virtual X display (Xvfb) with xdotool, as a user would:
#   view_under_xvfb.sh QUILLET OUT SHOTS [view options...]
# waits for the window, moves the mouse to MOUSE_X,MOUSE_Y (default the window's middle), takes
# a snapshot (s), records half a second (r, r; not with VIEW_RECORD=0; with VIEW_RECORD_CHANGES=1
# pressing [ and then d half a second apart while it records), freezes (space), grabs
# the window into SHOTS/before.png, steps the palette (p) PALETTE_STEPS times (default 1), grabs
# SHOTS/after.png, and quits (q). Every key is sent again until the view answers it. The view's
# standard error goes to SHOTS/view.err. Prints each step with its time and "view exit N"; exits
# 0 when the window was driven, 3 when the display or the window never came, 4 when a tool is
# missing.
set -u
quillet="$1" out="$2" shots="$3"
shift 3
. "$(dirname "$0")/../support/process_alive.sh"
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool"; exit 4; }
done
# Xvfb picks a free display itself and writes its number once it serves it: runs at the same
# time never share a display.
numberfile="$shots/display-number"
: >"$numberfile"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$numberfile" >/dev/null 2>&1 &
xvfb=$!
xvfb_at=$(started_at "$xvfb")
view=""
view_at=""
# Whatever happens, nothing of the run is left behind (the caller's deadline is longer than all
# the waits below together).
trap 'kill_if_running "$view" "$view_at"; kill_if_running "$xvfb" "$xvfb_at"' EXIT
n=0
until [ -s "$numberfile" ]; do
  n=$((n + 1))
  [ $n -gt 900 ] && { echo "no display"; exit 3; }
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$numberfile")"
# Polls "$@" every 0.1 s for at most 90 s (a program under wine may take long to start).
await() {
  n=0
  until "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -gt 900 ] && return 1
    sleep 0.1
  done
}
await xdotool getdisplaygeometry || { echo "no display"; exit 3; }
# Each step and the seconds it began at, on standard output (the test shows them on a failure):
# under load the step that waits longest is the one to look at.
started=$(date +%s)
step() { echo "step $1 at $(($(date +%s) - started)) s"; }
# The view's standard error without the carriage returns of its lines under wine.
errors() { tr -d '\r' <"$shots/view.err" 2>/dev/null; }
# How many lines of the view's standard error match a pattern.
count() { errors | grep -c "$1" || true; }
# Sends a key until the view's answer shows: until COUNT lines match PATTERN. A key sent while the
# window is settling, or while a loaded machine has the view descheduled, can be lost; the key is
# sent again after 5 s without an answer (45 times at most). A slow answer that was not lost only
# doubles the key, which every caller below allows for.
press() {
  key="$1" pattern="$2" want="$3"
  tries=0
  while [ "$(count "$pattern")" -lt "$want" ]; do
    [ $tries -ge 45 ] && return 1
    xdotool key --window "$id" "$key" 2>/dev/null
    tries=$((tries + 1))
    n=0
    while [ $n -lt 50 ] && [ "$(count "$pattern")" -lt "$want" ]; do
      sleep 0.1
      n=$((n + 1))
    done
  done
}
step view
"$quillet" view --out "$out" "$@" 2>"$shots/view.err" &
view=$!
view_at=$(started_at "$view")
await xdotool search --onlyvisible --name "quillet view" || { echo "no window"; kill_if_running "$view" "$view_at"; exit 3; }
id=$(xdotool search --onlyvisible --name "quillet view" | head -n 1)
step window
sleep 1
eval "$(xdotool getwindowgeometry --shell "$id")"
xdotool mousemove --window "$id" "${MOUSE_X:-$((WIDTH / 2))}" "${MOUSE_Y:-$((HEIGHT / 2))}" 2>/dev/null
step snapshot
press s "snapshot " 1 || echo "no snapshot"
if [ "${VIEW_RECORD:-1}" = 1 ]; then
  step record
  press r "recording into" 1 || echo "no recording"
  sleep 0.5
  if [ "${VIEW_RECORD_CHANGES:-0}" = 1 ]; then
    # while recording: the emissivity one step down, then the region given last removed
    press bracketleft "quillet: emissivity " 1 || echo "no emissivity"
    sleep 0.5
    press d "quillet: removed region " 1 || echo "no removal"
    sleep 0.5
  fi
  press r "recorded" 1 || echo "no recording"
fi
step freeze
# a doubled space is live again: pressed until the last of frozen and live is frozen
tries=0
until [ "$(errors | grep -E "quillet: (frozen|live)$" | tail -n 1)" = "quillet: frozen" ]; do
  [ $tries -ge 45 ] && { echo "not frozen"; break; }
  press space "quillet: \(frozen\|live\)$" $(($(count "quillet: \(frozen\|live\)$") + 1)) || break
  tries=$((tries + 1))
done
sleep 0.3
import -window "$id" "$shots/before.png"
step palette
press p "quillet: palette " "${PALETTE_STEPS:-1}" || echo "no palette"
sleep 0.5
import -window "$id" "$shots/after.png"
step quit
# q until the view has gone
tries=0
while still_running "$view" "$view_at"; do
  [ $tries -ge 45 ] && { echo "no quit"; kill_if_running "$view" "$view_at"; break; }
  xdotool key --window "$id" q 2>/dev/null
  tries=$((tries + 1))
  n=0
  while [ $n -lt 50 ] && still_running "$view" "$view_at"; do
    sleep 0.1
    n=$((n + 1))
  done
done
wait $view
echo "view exit $?"
step done
