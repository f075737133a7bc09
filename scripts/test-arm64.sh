#!/usr/bin/env bash
# The arm64 build and its tests: cross-builds with Debian's arm64 toolchain against the arm64 root
# (scripts/make-arm64-root.sh, made once and kept), runs the whole suite under qemu-aarch64, then
# makes the arm64 Debian package and checks it from outside the tree.
#
#   QUILLET_ARM64_ROOT  the arm64 root (default /opt/quillet/arm64-root)
#   JOBS                parallel compile and test jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
stamp() { echo "== arm64: $1 ($((SECONDS - started)) s)"; }

if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null ||
  ! command -v mmdebstrap >/dev/null; then
  scripts/install-deps.sh
fi
scripts/make-arm64-root.sh
stamp "root"

jobs="${JOBS:-$(nproc)}"
root="${QUILLET_ARM64_ROOT:-/opt/quillet/arm64-root}"
cmake --preset arm64 -DQUILLET_ARM64_ROOT="$root" >/dev/null
cmake --build --preset arm64 -j "$jobs"
stamp "build"
ctest --preset arm64 -j "$jobs"
stamp "tests"
scripts/package.sh deb arm64
stamp "package"
tests/install/test-packages.sh arm64
stamp "package checks"
