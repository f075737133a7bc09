#!/usr/bin/env bash
# The soak run: a million frames (ten captures of 100000) on the unpaced simulated camera in one
# host process, with four host threads calling ExpData and the console fed garbage. Prints the
# frames a second, the largest resident memory of the first capture and of the later ones (it
# must stay flat) and the descriptors open before and after; fails when either grew.
#   scripts/soak.sh [FRAMES_PER_CAPTURE [CAPTURES]]     (default 100000 10)
# Builds the default preset's soak_host first. A short form runs with the tests (ctest soak_short).
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-100000}
runs=${2:-10}
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target soak_host >/dev/null
host="$PWD/build/default/tests/soak/soak_host"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run"
cd "$work/run"   # the version file goes to its parent
# The library's own lines (a rectangle temperature every 25 frames) are not part of the report.
"$host" "$frames" "$runs" >/dev/null
