#!/bin/sh
# A scripted session of "quillet view" on a virtual 1024 x 768 screen (Xvfb), driven by xdotool
# as a user would:
#   view_session.sh QUILLET [view options...]
# QUILLET is the program (or a wrapper that runs it, such as tests/windows/wine_quillet.sh, with
# QUILLET_WINE set: the run then has a wine prefix of its own). The run has a folder of its own,
# removed when every check passed and kept (its path printed) when one failed. It checks that
#   - at every --scale (1 to 8, turned 90 degrees so that the picture is at its tallest, and 8
#     upright) the window opens inside the screen, and q ends the view with status 0;
#   - a drag across the picture makes a box, a Shift-drag a line, and the next snapshot's sidecar
#     lists both, with their results;
#   - r twice leaves a raw recording and a coloured MPEG-4 video that FFmpeg decodes to the frame
#     count the view reported;
#   - with VIEW_SIGNAL=1 (not under wine), SIGTERM during a recording completes both files and
#     ends the view with status 0.
# Every failed check prints a line beginning "view checks:"; the last line is "view session: ok"
# when none failed. Exits 4 when a tool is missing ("missing TOOL").
set -u
quillet="$1"
shift
. "$(dirname "$0")/../support/process_alive.sh"
for tool in Xvfb xdotool ffmpeg ffprobe; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool"; exit 4; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-view-session.XXXXXX") || { echo "view checks: no folder"; exit 1; }
# a desktop that another run started on another display cannot hold this one's windows
[ -n "${QUILLET_WINE:-}" ] && export WINEPREFIX="$work/wine"
failed=0
fail() {
  echo "view checks: $*"
  failed=1
}

# Xvfb picks a free display itself and writes its number once it serves it. -noreset: between
# two views no client is connected, and a server that resets then refuses the next one for a
# moment ("could not connect to display").
numberfile="$work/display-number"
: >"$numberfile"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$numberfile" >/dev/null 2>&1 &
xvfb=$!
xvfb_at=$(started_at "$xvfb")
view=""
view_at=""
trap 'kill_if_running "$view" "$view_at"; kill_if_running "$xvfb" "$xvfb_at"' EXIT
# Polls "$@" every 0.1 s for at most 90 s (a program under wine may take long to start).
await() {
  n=0
  until "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -gt 900 ] && return 1
    sleep 0.1
  done
}
await test -s "$numberfile" || { echo "view checks: no display"; exit 3; }
export DISPLAY=":$(head -n 1 "$numberfile")"
await xdotool getdisplaygeometry || { echo "view checks: no display"; exit 3; }

# Starts the view with "$@" (its standard error into $err) and waits for its window: $id. A view
# that shows no window within the wait is described (its state and what it waits in) and started
# once more: on a machine loaded past its cores a start can stall that long, and the description
# tells a stall from a view that never opens, which fails both times.
start_view() {
  for attempt in 1 2; do
    "$quillet" view --out "$work/out" "$@" 2>"$err" &
    view=$!
    view_at=$(started_at "$view")
    id=""
    if await xdotool search --onlyvisible --name "quillet view"; then
      id=$(xdotool search --onlyvisible --name "quillet view" | head -n 1)
      return
    fi
    state="$(grep -E '^(State|Threads)' "/proc/$view/status" 2>/dev/null | tr '\n\t' '  ')"
    state="$state waiting in $(cat "/proc/$view/wchan" 2>/dev/null)"
    kill_if_running "$view" "$view_at" KILL
    wait "$view" 2>/dev/null
    echo "view session: no window after 90 s (attempt $attempt): $state; status $?; its lines:"
    sed 's/^/  /' "$err"
  done
}
# Waits until the window's geometry holds still for half a second: X, Y, WIDTH, HEIGHT.
settled_geometry() {
  last="" n=0
  while [ $n -lt 100 ]; do
    now=$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | tr '\n' ' ')
    [ -n "$now" ] && [ "$now" = "$last" ] && break
    last=$now
    n=$((n + 1))
    sleep 0.5
  done
  eval "$(xdotool getwindowgeometry --shell "$id")"
}
# Whether the view still runs.
alive() {
  still_running "$view" "$view_at"
}
# Sends q until the view has gone (a key sent while the window settles can be lost), for at most
# about 60 s, then ends it the hard way; its status: $rc.
quit_view() {
  tries=0
  while alive "$view" && [ $tries -lt 20 ]; do
    xdotool key --window "$id" q 2>/dev/null
    tries=$((tries + 1))
    n=0
    while [ $n -lt 30 ] && alive "$view"; do
      sleep 0.1
      n=$((n + 1))
    done
  done
  if alive "$view"; then
    echo "view checks: q did not end the view; killed" >&2
    kill_if_running "$view" "$view_at" KILL
  fi
  wait "$view"
  rc=$?
  view=""
}
# Sends key $1 until $2 is in $err (a key sent while the window settles can be lost); a slow
# key that was not lost only repeats what it does.
key_until() {
  tries=0
  until grep -q "$2" "$err" 2>/dev/null; do
    [ $tries -ge 20 ] && return 1
    xdotool key --window "$id" "$1" 2>/dev/null
    tries=$((tries + 1))
    n=0
    while [ $n -lt 30 ] && ! grep -q "$2" "$err" 2>/dev/null; do
      sleep 0.1
      n=$((n + 1))
    done
  done
}
# Drags with the left button from ($1, $2) to ($3, $4) in the window, holding key $5 if given,
# until $6 is in $err.
drag_until() {
  tries=0
  until grep -q "$6" "$err" 2>/dev/null; do
    [ $tries -ge 10 ] && return 1
    [ -n "$5" ] && xdotool keydown --window "$id" "$5"
    xdotool mousemove --window "$id" "$1" "$2" mousedown 1 \
      mousemove --window "$id" $(( ($1 + $3) / 2 )) $(( ($2 + $4) / 2 )) \
      mousemove --window "$id" "$3" "$4" mouseup 1 2>/dev/null
    [ -n "$5" ] && xdotool keyup --window "$id" "$5"
    tries=$((tries + 1))
    n=0
    while [ $n -lt 30 ] && ! grep -q "$6" "$err" 2>/dev/null; do
      sleep 0.1
      n=$((n + 1))
    done
  done
}
# The frames FFmpeg decodes from file $1.
decoded_frames() {
  ffmpeg -nostdin -v error -i "$1" -f framemd5 - 2>/dev/null | grep -vc '^#'
}

# 0. SIGTERM during a recording (the session's first view: its window is the display's first).
if [ "${VIEW_SIGNAL:-0}" = 1 ]; then
  err="$work/signal.err"
  start_view --scale 1 "$@"
  if [ -z "$id" ]; then
    fail "no window for the signal"
  else
    key_until r "recording into" || fail "r started no recording"
    sleep 0.5
    kill_if_running "$view" "$view_at" TERM
    wait "$view"
    rc=$?
    view=""
    [ "$rc" -eq 0 ] || fail "SIGTERM ended the view with status $rc"
    line=$(grep "recorded " "$err" | head -n 1 | tr -d '\r' | tr '\\' /)
    video=$(printf "%s\n" "$line" | sed -n 's/.* and [0-9]* into \(.*\.mp4\)$/\1/p')
    video_frames=$(printf "%s\n" "$line" | sed -n 's/.* and \([0-9]*\) into .*/\1/p')
    if [ -z "$video" ]; then
      fail "SIGTERM left no completed recording"
    else
      [ "$(decoded_frames "$video")" = "$video_frames" ] || fail "after SIGTERM the video does not hold its $video_frames frames"
      [ "$(decoded_frames "${video%.mp4}.mkv")" -ge 1 ] || fail "after SIGTERM the raw recording is unreadable"
    fi
  fi
fi


# 1. Every scale fits the screen.
for run in 1:90 2:90 3:90 4:90 5:90 6:90 7:90 8:90 8:0; do
  scale=${run%:*} rotate=${run#*:}
  err="$work/scale-$scale-$rotate.err"
  start_view --scale "$scale" --rotate "$rotate" "$@"
  if [ -z "$id" ]; then
    fail "no window at scale $scale"
    kill_if_running "$view" "$view_at"
    continue
  fi
  settled_geometry
  if [ "$X" -lt 0 ] || [ "$Y" -lt 0 ] || [ $((X + WIDTH)) -gt 1024 ] || [ $((Y + HEIGHT)) -gt 768 ]; then
    fail "at scale $scale (turned $rotate) the window is $WIDTH x $HEIGHT at $X,$Y: outside 1024 x 768"
  fi
  quit_view
  [ "$rc" -eq 0 ] || fail "at scale $scale q ended the view with status $rc"
done

# 2. Regions by mouse, a snapshot, a recording.
err="$work/view.err"
start_view --scale 2 "$@"
[ -n "$id" ] || { echo "view checks: no window; the files are in $work"; exit 1; }
settled_geometry
# the picture fills the window's top left: 256 x 192 at scale 2
drag_until 60 60 200 160 "" "region box1" || fail "a drag made no box"
drag_until 300 60 420 300 shift "region line1" || fail "a Shift-drag made no line"
key_until s "snapshot " || fail "no snapshot"
# (quillet.exe names its files with a backslash before the name)
sidecar=$(sed -n 's/^quillet: snapshot \(.*\)\.png, -raw\.png and \.json.*/\1.json/p' "$err" | head -n 1 | tr -d '\r' | tr '\\' /)
if [ -z "$sidecar" ] || [ ! -s "$sidecar" ]; then
  fail "no sidecar ($sidecar)"
else
  # the sidecar is JSON with the two regions drawn, their results from the same frame, and the
  # settings under the host interface's names
  /usr/bin/python3 - "$sidecar" <<'PY' || fail "the sidecar is not what it should be: $(cat "$sidecar")"
import json, sys
d = json.load(open(sys.argv[1]))
regions = {r["name"]: r for r in d["measurement"]["regions"]}
assert regions["box1"]["kind"] == "box" and regions["line1"]["kind"] == "line", regions
assert [r["name"] for r in d["results"]] == [r["name"] for r in d["measurement"]["regions"]], d["results"]
for r in d["results"]:
    assert r["min_c"] <= r["mean_c"] <= r["max_c"], r
    assert d["frame"]["min_c"] <= r["min_c"] and r["max_c"] <= d["frame"]["max_c"], r
for key in ("emissivity", "reflected_c", "air_c", "humidity", "distance_m",
            "window_transmission", "window_c", "planck"):
    assert key in d["measurement"], key
for key in ("name", "kind", "x0", "y0", "x1", "y1", "emissivity", "above_c", "below_c",
            "hysteresis_k"):
    assert key in regions["box1"], key
assert d["sequence"] >= 1 and d["scale"] > 0 and d["time"] and d["camera"]
PY
  for f in "${sidecar%.json}.png" "${sidecar%.json}-raw.png"; do
    [ -s "$f" ] || fail "no $f beside the sidecar"
  done
fi
key_until r "recording into" || fail "r started no recording"
sleep 1
key_until r "recorded " || fail "the second r ended no recording"
line=$(grep "recorded " "$err" | head -n 1 | tr -d '\r' | tr '\\' /)
raw_frames=$(printf "%s\n" "$line" | sed -n 's/.*recorded \([0-9]*\) frames into .* and [0-9]* into .*/\1/p')
video_frames=$(printf "%s\n" "$line" | sed -n 's/.* and \([0-9]*\) into .*/\1/p')
video=$(printf "%s\n" "$line" | sed -n 's/.* and [0-9]* into \(.*\.mp4\)$/\1/p')
if [ -z "$video" ] || [ ! -s "$video" ]; then
  fail "no coloured video ($line)"
else
  [ "$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$video")" = mpeg4 ] ||
    fail "the video is not MPEG-4 Part 2"
  decoded=$(decoded_frames "$video")
  [ "${video_frames:-0}" -ge 1 ] || fail "the video has no frame ($line)"
  [ "$decoded" = "$video_frames" ] || fail "FFmpeg decodes $decoded frames of the video, the view reported $video_frames"
  [ "$raw_frames" = "$video_frames" ] || fail "the raw recording has $raw_frames frames, the video $video_frames"
  raw="${video%.mp4}.mkv"
  [ "$(decoded_frames "$raw")" = "$raw_frames" ] || fail "the raw recording does not hold its $raw_frames frames"
fi
# The keys that change what is shown, each answered on standard error.
for pair in "t:turned 90 degrees" "m:mirror on" "f:flip on" "u:degrees F" "l:range locked at" \
            "i:isotherm on" "bracketleft:emissivity 0.99" "bracketright:emissivity 1.00" "n:nearest-neighbour scaling" \
            "p:palette library-2" "d:removed region line1"; do
  key_until "${pair%%:*}" "quillet: ${pair#*:}" || fail "key ${pair%%:*} did not answer ${pair#*:}"
done
# a second snapshot says what the keys changed
tries=0
while [ "$(grep -c "^quillet: snapshot " "$err")" -lt 2 ]; do
  [ $tries -ge 20 ] && break
  xdotool key --window "$id" s 2>/dev/null
  tries=$((tries + 1))
  n=0
  while [ $n -lt 30 ] && [ "$(grep -c "^quillet: snapshot " "$err")" -lt 2 ]; do
    sleep 0.1
    n=$((n + 1))
  done
done
second=$(sed -n 's/^quillet: snapshot \(.*\)\.png, -raw\.png and \.json.*/\1.json/p' "$err" | sed -n 2p | tr -d '\r' | tr '\\' /)
if [ -z "$second" ] || [ ! -s "$second" ]; then
  fail "no second snapshot"
else
  /usr/bin/python3 - "$second" <<'PY' || fail "the second sidecar does not say what the keys did: $(cat "$second")"
import json, sys
d = json.load(open(sys.argv[1]))
v = d["view"]
assert (v["rotate"], v["mirror"], v["flip"], v["unit"]) == (90, True, True, "F"), v
assert v["range_locked"] and v["isotherm"] is not None and v["palette"] == "library-2", v
assert d["measurement"]["emissivity"] == 1, d["measurement"]
assert [r["name"] for r in d["measurement"]["regions"]] == ["box1"], d["measurement"]
PY
fi
quit_view
[ "$rc" -eq 0 ] || fail "q ended the view with status $rc"

if [ $failed -eq 0 ]; then
  echo "view session: ok"
  [ -n "${QUILLET_WINE:-}" ] && wineserver -k 2>/dev/null
  rm -rf "$work"
else
  echo "view session: failed; its files are in $work"
fi
exit $failed
