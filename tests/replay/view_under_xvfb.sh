#!/bin/sh
# Drives "quillet view" on a virtual X display (Xvfb) with xdotool, as a user would:
#   view_under_xvfb.sh QUILLET OUT SHOTS [view options...]
# waits for the window, moves the mouse to MOUSE_X,MOUSE_Y (default the window's middle), takes
# a snapshot (s), records half a second (r, r; not with VIEW_RECORD=0), freezes (space), grabs the window into SHOTS/before.png, steps the palette (p)
# PALETTE_STEPS times (default 1), grabs SHOTS/after.png, and quits (q). The view's standard
# error goes to SHOTS/view.err. Prints "view exit N"; exits 0 when the window was driven, 3 when
# the display or the window never came, 4 when a tool is missing.
set -u
quillet="$1" out="$2" shots="$3"
shift 3
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool"; exit 4; }
done
# Xvfb picks a free display itself and writes its number once it serves it: runs at the same
# time never share a display.
numberfile="$shots/display-number"
: >"$numberfile"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numberfile" >/dev/null 2>&1 &
xvfb=$!
view=""
# Whatever happens, nothing of the run is left behind (the caller's deadline is longer than all
# the waits below together).
trap 'kill $view $xvfb 2>/dev/null' EXIT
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
"$quillet" view --out "$out" "$@" 2>"$shots/view.err" &
view=$!
await xdotool search --onlyvisible --name "quillet view" || { echo "no window"; kill $view 2>/dev/null; exit 3; }
id=$(xdotool search --onlyvisible --name "quillet view" | head -n 1)
sleep 1
eval "$(xdotool getwindowgeometry --shell "$id")"
xdotool mousemove --window "$id" "${MOUSE_X:-$((WIDTH / 2))}" "${MOUSE_Y:-$((HEIGHT / 2))}" 2>/dev/null
# A key sent while the window is still settling can be lost (seen under the thread sanitizer on
# a loaded machine): s is sent again every two seconds until the snapshot is there. A slow one
# that was not lost only adds a second snapshot.
tries=0
until grep -q "snapshot " "$shots/view.err" 2>/dev/null; do
  [ $tries -ge 45 ] && { echo "no snapshot"; break; }
  xdotool key --window "$id" s 2>/dev/null
  tries=$((tries + 1))
  n=0
  while [ $n -lt 20 ] && ! grep -q "snapshot " "$shots/view.err" 2>/dev/null; do
    sleep 0.1
    n=$((n + 1))
  done
done
if [ "${VIEW_RECORD:-1}" = 1 ]; then
  xdotool key --window "$id" r 2>/dev/null
  await grep -q "recording into" "$shots/view.err" || echo "no recording"
  sleep 0.5
  xdotool key --window "$id" r 2>/dev/null
  await grep -q "recorded" "$shots/view.err" || echo "no recording"
fi
xdotool key --window "$id" space 2>/dev/null
await grep -q frozen "$shots/view.err"
sleep 0.3
import -window "$id" "$shots/before.png"
steps=${PALETTE_STEPS:-1}
while [ "$steps" -gt 0 ]; do
  xdotool key --window "$id" p 2>/dev/null
  steps=$((steps - 1))
done
sleep 0.5
import -window "$id" "$shots/after.png"
xdotool key --window "$id" q 2>/dev/null
wait $view
echo "view exit $?"
