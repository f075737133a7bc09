#!/usr/bin/env bash
# Builds and runs the whole test suite in each preset given (default: default asan tsan windows
# arm64 package). The windows preset cross-builds with mingw-w64 and runs its suite under wine
# (test-windows.sh); arm64 cross-builds for 64-bit Arm, runs its suite under qemu-aarch64 and
# makes and checks its Debian package (test-arm64.sh); package makes the Debian package and the Windows archive
# (scripts/package.sh) and checks them from outside the tree (tests/install/test-packages.sh).
# Each stage prints how long it took, and a table of all of them comes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(default asan tsan windows arm64 package); fi
jobs=$(nproc)
times=()
stage()
{
  local name="$1" started=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-22s %5d s' "$name" $((SECONDS - started)))")
  echo "== $name: $((SECONDS - started)) s"
}
report()
{
  echo "== stage times on $jobs cores"
  for line in "${times[@]}"; do echo "   $line"; done
}
trap report EXIT
for preset in "${presets[@]}"; do
  echo "== preset $preset"
  if [ "$preset" = windows ]; then
    stage "windows (all steps)" scripts/test-windows.sh
    continue
  fi
  if [ "$preset" = arm64 ]; then
    stage "arm64 (all steps)" scripts/test-arm64.sh
    continue
  fi
  if [ "$preset" = package ]; then
    stage "package build" scripts/package.sh
    stage "package checks" tests/install/test-packages.sh
    continue
  fi
  stage "$preset configure" cmake --preset "$preset" >/dev/null
  stage "$preset build" cmake --build --preset "$preset" -j "$jobs"
  stage "$preset tests" ctest --preset "$preset" -j "$jobs"
done
