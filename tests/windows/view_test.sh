#!/bin/sh
# The live view of quillet.exe under wine on a virtual display, in a folder and a wine prefix of
# its own, so that suites running at once never share them (a desktop that another test started
# without a display cannot hold this one's window either):
#   view_test.sh VIEW_SCRIPT WRAPPER
# runs VIEW_SCRIPT (tests/replay/view_under_xvfb.sh) through WRAPPER (wine_quillet.sh), then
# checks what the view wrote. Prints the view script's "view exit N"; a failed check prints a
# line beginning "view checks:".
set -u
view_script="$1" wrapper="$2"
run=$(mktemp -d "${TMPDIR:-/tmp}/quillet-view.XXXXXX") || { echo "view checks: no folder"; exit 1; }
export WINEPREFIX="$run/wine"
/bin/sh "$view_script" "$wrapper" "$run/out" "$run" --camera sim
{ ls "$run"/out/view-*-raw.png && ls "$run"/out/view-*.json; } >/dev/null 2>&1 || echo "view checks: no snapshot"
grep -q 'palette library-2' "$run/view.err" 2>/dev/null || echo "view checks: the palette did not change"
cmp -s "$run/before.png" "$run/after.png" && echo "view checks: the window did not change"
wineserver -k 2>/dev/null
rm -rf "$run"
