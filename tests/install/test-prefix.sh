#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it from outside the source tree:
#  - a host built with find_package(quillet) and one built with pkg-config, each run on the
#    simulated camera (and find_package refuses the next major version), and the installed
#    example host;
#  - the installed quillet command, which must load the prefix's library;
#  - the Python package, pip-installed offline into a fresh virtual environment with Debian's
#    numpy, run after the prefix has been taken away.
# Usage: tests/install/test-prefix.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
version=$(head -n 1 "$here/../../VERSION")
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-prefix.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset QUILLET_LIBRARY
export QUILLET_CAMERA=sim-fast

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }
# run_in NAME COMMAND...: runs in a folder of its own (capture writes ../libs_version.txt);
# standard output and error end up in $work/NAME/out and err
run_in() {
  local name=$1
  shift
  mkdir -p "$work/$name/run"
  if ! (cd "$work/$name/run" && "$@" >"$work/$name/out" 2>"$work/$name/err"); then
    cat "$work/$name/err" >&2
    fail "$name: $* failed"
  fi
}
# the file a program's libquillet resolves to
resolved_library() { ldd "$1" | awk '/libquillet/ { print $3 }'; }
under_prefix() { case "$(realpath "$1")" in "$(realpath "$prefix")"/*) return 0 ;; esac; return 1; }

step "install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name quillet.pc)
[ -n "$pc" ] || fail "no quillet.pc installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir quillet)
under_prefix "$libdir" || fail "quillet.pc's libdir $libdir is not under the prefix"
[ "$(pkg-config --modversion quillet)" = "$version" ] || fail "quillet.pc says version $(pkg-config --modversion quillet)"
soname=$(readelf -d "$libdir/libquillet.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libquillet.so.${version%%.*}" ] || fail "SONAME is '$soname'"
[ -f "$libdir/libquillet.so.$version" ] || fail "no libquillet.so.$version"
[ -f "$prefix/include/quillet.h" ] || fail "no include/quillet.h"
[ -f "$prefix/lib/udev/rules.d/60-quillet-camera.rules" ] || fail "no udev rule"

step "a host built with find_package(quillet $version)"
cmake -S "$here/consumer" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQUILLET_WANTED_VERSION="$version" >"$work/cmake-host.log" || { cat "$work/cmake-host.log"; fail "configure"; }
cmake --build "$work/cmake-host" >>"$work/cmake-host.log" || { cat "$work/cmake-host.log"; fail "build"; }
under_prefix "$(resolved_library "$work/cmake-host/consumer")" || fail "the find_package host loads $(resolved_library "$work/cmake-host/consumer")"
run_in cmake-run "$work/cmake-host/consumer"
grep -q '^quillet '"$version"'$' "$work/cmake-run/out" || fail "no banner from the find_package host"
cat "$work/cmake-run/err"
next_major=$((${version%%.*} + 1)).0
if cmake -S "$here/consumer" -B "$work/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQUILLET_WANTED_VERSION="$next_major" >"$work/cmake-next.log" 2>&1; then
  fail "find_package(quillet $next_major) accepted version $version"
fi

step "a host built with pkg-config"
# shellcheck disable=SC2046 # the flags are words
cc -o "$work/pkg-config-host" "$here/consumer/host.c" $(pkg-config --cflags --libs quillet) -Wl,-rpath,"$libdir"
run_in pkg-config-run "$work/pkg-config-host"
cat "$work/pkg-config-run/err"

step "the installed example host, built with pkg-config"
# shellcheck disable=SC2046 # the flags are words
cc -o "$work/example-host" "$prefix/share/doc/quillet/examples/host.c" $(pkg-config --cflags --libs quillet) \
  -Wl,-rpath,"$libdir"
run_in example-run "$work/example-host" sim-fast 5
tail -n 2 "$work/example-run/out"

step "the installed quillet command"
if readelf -d "$prefix/bin/quillet" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
  fail "the installed command's RUNPATH names the build tree"
fi
run_in devices "$prefix/bin/quillet" devices --camera sim
grep -q '^device 0: 0bda:3901' "$work/devices/out" || fail "quillet devices lists no camera"
# the loader reports which file it ran: it must be the prefix's library, not the build tree's
run_in capture env LD_DEBUG=libs "$prefix/bin/quillet" capture --camera sim --seconds 1 --out snapshots
loaded=$(sed -n 's/.*calling init: \(.*libquillet[^ ]*\)$/\1/p' "$work/capture/err" | head -n 1)
[ -n "$loaded" ] || fail "the installed command loaded no libquillet"
under_prefix "$loaded" || fail "the installed command loaded $loaded"
echo "quillet capture loaded $loaded"
ls "$work/capture/run/snapshots"/frame-0001.png >/dev/null || fail "quillet capture wrote no snapshot"

step "the Python package in a fresh virtual environment"
python_dir=$prefix/share/quillet/python
if [ ! -f "$python_dir/quillet/__main__.py" ]; then
  echo "SKIP: the installed Python package has no command line (quillet/__main__.py)"
  exit 0
fi
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$python_dir" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install"; }
installed=$("$work/venv/bin/python" -c 'import os, quillet; print(os.path.dirname(quillet.__file__))')
case "$installed" in "$work/venv/"*) ;; *) fail "quillet imports from $installed, not the environment" ;; esac
if [ ! -f "$installed/libquillet.so" ] || [ -L "$installed/libquillet.so" ]; then
  fail "the environment's package holds no copy of the library"
fi
first=$("$work/venv/bin/python" -c 'import quillet; print(quillet.library_candidates()[0])')
[ "$first" = "$installed/libquillet.so" ] || fail "the environment's package looks first at $first"
# nothing of the prefix is left to find
mv "$prefix" "$work/gone"
run_in python-devices "$work/venv/bin/python" -m quillet devices --camera sim
grep -q '^device 0: 0bda:3901' "$work/python-devices/out" || fail "python -m quillet devices lists no camera"
run_in python-snapshot "$work/venv/bin/python" -m quillet snapshot --camera sim --out shots
cat "$work/python-snapshot/out"
picture=$(sed -n 's/^picture: //p' "$work/python-snapshot/out")
celsius=$(sed -n 's/^celsius: //p' "$work/python-snapshot/out")
(cd "$work/python-snapshot/run" && [ "$(head -c 4 "$picture" | od -An -c | tr -d ' ')" = '211PNG' ]) ||
  fail "python -m quillet snapshot wrote no PNG picture"
[ "$(cd "$work/python-snapshot/run" && awk -F, 'NF == 256' "$celsius" | wc -l)" -eq 192 ] ||
  fail "python -m quillet snapshot wrote no 192 x 256 CSV"
