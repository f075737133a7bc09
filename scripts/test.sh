#!/usr/bin/env bash
# Builds and runs the whole test suite in each preset given (default: default asan tsan windows
# package). The windows preset cross-builds with mingw-w64 and runs its suite under wine
# (test-windows.sh); package makes the Debian package and the Windows archive
# (scripts/package.sh) and checks them from outside the tree (tests/install/test-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(default asan tsan windows package); fi
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== preset $preset"
  if [ "$preset" = windows ]; then
    scripts/test-windows.sh
    continue
  fi
  if [ "$preset" = package ]; then
    scripts/package.sh
    tests/install/test-packages.sh
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
