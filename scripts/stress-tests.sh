#!/usr/bin/env bash
# Runs one preset's whole test suite many times under load, to find the tests that fail by chance.
#
#   scripts/stress-tests.sh PRESET N     PRESET: default, asan, tsan or windows; N suite runs
#
# The runs come in two kinds, taken in turn:
#   loaded    several suites at once, each with as many test processes as there are cores, so
#             that more test processes run than there are cores;
#   two-core  two suites at once pinned to two cores (taskset), as on a small CI machine.
# The preset is built first (the windows preset through scripts/test-windows.sh's steps: its
# libraries must exist). At the end each test that failed is printed with how often, and the
# script exits 1 if any did.
#
#   STRESS_AT_ONCE   suites run at the same time in a loaded round (default 3)
#   STRESS_CORES     the cores of a two-core round (default 0,1)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/stress-tests.sh PRESET N   (PRESET default|asan|tsan|windows, N runs)" >&2
  exit 2
fi
preset="$1"
runs="$2"
case "$preset" in
  default | asan | tsan | windows) ;;
  *)
    echo "stress-tests: unknown preset '$preset' (default, asan, tsan or windows)" >&2
    exit 2
    ;;
esac
at_once="${STRESS_AT_ONCE:-3}"
two_cores="${STRESS_CORES:-0,1}"
cores=$(nproc)

if [ "$preset" = windows ]; then
  deps="${QUILLET_WINDOWS_DEPS:-/opt/quillet/mingw-w64}"
  cmake --preset windows -DQUILLET_WINDOWS_DEPS="$deps" -DOpenCV_DIR="$deps/lib/cmake/opencv4" >/dev/null
  cmake --build --preset windows -j "$cores" >/dev/null
  export WINEPREFIX="$root/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wine cmd /c exit >/dev/null 2>&1 || true
else
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$cores" >/dev/null
fi

logs="$(mktemp -d "${TMPDIR:-/tmp}/quillet-stress-$preset.XXXXXX")"
echo "== stress $preset: $runs runs, logs in $logs"

# One suite run; its log is $logs/run-K.log. The exit status is not what counts: the log's list
# of failed tests is.
one_run()
{
  local k="$1" kind="$2"
  if [ "$kind" = two-core ]; then
    taskset -c "$two_cores" ctest --preset "$preset" -j 4 >"$logs/run-$k.log" 2>&1 || true
  else
    ctest --preset "$preset" -j "$cores" >"$logs/run-$k.log" 2>&1 || true
  fi
}

k=0
round=0
while [ "$k" -lt "$runs" ]; do
  if [ $((round % 2)) -eq 0 ]; then kind=loaded; width="$at_once"; else kind=two-core; width=2; fi
  pids=()
  started=$SECONDS
  first=$((k + 1))
  for _ in $(seq 1 "$width"); do
    [ "$k" -lt "$runs" ] || break
    k=$((k + 1))
    one_run "$k" "$kind" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  echo "   runs $first-$k ($kind): $((SECONDS - started)) s"
  round=$((round + 1))
done

# ctest ends a run that had failures with "The following tests FAILED:" and one line a test:
#   <tab>123 - Suite.Name (Failed)
failed="$(for f in "$logs"/run-*.log; do
  sed -n '/The following tests FAILED:/,$p' "$f" | sed -n 's/^[[:space:]]*[0-9]\+ - \(.*\) (\(.*\))$/\1 (\2)/p'
done | sort | uniq -c | sort -rn)"
clean=0
for f in "$logs"/run-*.log; do
  if ! grep -q "The following tests FAILED:" "$f"; then clean=$((clean + 1)); fi
done
echo "== stress $preset: $clean of $runs runs without a failure"
if [ -n "$failed" ]; then
  echo "failed tests (times, name, how):"
  echo "$failed"
  exit 1
fi
