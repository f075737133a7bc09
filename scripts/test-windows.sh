#!/usr/bin/env bash
# The Windows build and its tests: cross-builds quillet.dll, quillet.exe and the test programs
# with mingw-w64 (the windows preset) and runs the test suite under wine.
#
# Installs the Windows packages when the cross compiler or wine is missing, builds the Windows
# libraries once (scripts/build-opencv-windows.sh; a later run reuses them), then configures,
# builds and tests. One wineserver serves the whole ctest run, in a wine prefix of its own
# inside the build folder (build/windows/wine).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
started=$SECONDS
stamp() { echo "== $1 ($((SECONDS - started)) s)"; }

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null ||
  [ ! -f /usr/x86_64-w64-mingw32/lib/libz.a ]; then
  scripts/install-windows-deps.sh
fi
stamp "packages"
scripts/build-opencv-windows.sh
stamp "Windows libraries"

jobs="${JOBS:-$(nproc)}"
deps="${QUILLET_WINDOWS_DEPS:-/opt/quillet/mingw-w64}"
cmake --preset windows -DQUILLET_WINDOWS_DEPS="$deps" -DOpenCV_DIR="$deps/lib/cmake/opencv4" >/dev/null
cmake --build --preset windows -j "$jobs"
stamp "build"

export WINEPREFIX="$root/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
# the first start makes the prefix (several seconds); the server then stays for every test
# (an exit status of 2 means a server for this prefix runs already: it is used)
wineserver -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit >/dev/null 2>&1 || true
stamp "wine prefix"
ctest --preset windows -j "$jobs"
stamp "tests"
