#!/bin/sh
# Makes the README's picture of the view, docs/view-example.png: the simulated room in the iron
# palette at scale 3, an emissivity of 0.95, a box on the kettle in alarm above 50 degrees, a box
# on the window, a line across the floor, the pointer on the person:
#   view_screenshot.sh QUILLET OUT.png
set -u
quillet="$1" shot="$2"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-view-shot.XXXXXX") || exit 1
numberfile="$work/display-number"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$numberfile" >/dev/null 2>&1 &
xvfb=$!
view=""
trap 'kill $view $xvfb 2>/dev/null; rm -rf "$work"' EXIT
n=0
until [ -s "$numberfile" ]; do
  n=$((n + 1))
  [ $n -gt 300 ] && { echo "no display"; exit 3; }
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$numberfile")"
"$quillet" view --camera sim --out "$work/out" --scale 3 --palette iron --emissivity 0.95 \
  --region kettle:box:190,110,218,140:above=50 --region window:box:20,30,60,60 \
  --region floor:line:100,170,180,185 2>"$work/view.err" &
view=$!
n=0
until xdotool search --onlyvisible --name "quillet view" >/dev/null 2>&1; do
  n=$((n + 1))
  [ $n -gt 300 ] && { echo "no window"; cat "$work/view.err"; exit 3; }
  sleep 0.1
done
id=$(xdotool search --onlyvisible --name "quillet view" | head -n 1)
sleep 1.5
xdotool mousemove --window "$id" 300 200
sleep 1
import -window "$id" "$shot"
xdotool key --window "$id" q
wait $view
echo "view exit $?"
