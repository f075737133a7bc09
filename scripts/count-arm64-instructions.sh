#!/usr/bin/env bash
# Counts the arm64 instructions of one display pass (bench/pipeline/display_count) on the scalar
# and on the vector kernels, under qemu-aarch64 with qemu's instruction-count plugin. Debian
# ships no qemu plugins: this builds the plugin once from Debian's qemu source (apt-get source;
# needs a deb-src entry, as scripts/install-windows-deps.sh makes, and libglib2.0-dev).
#
#   scripts/count-arm64-instructions.sh [BUILD]      (default build/arm64, the arm64 preset's)
#
#   QUILLET_ARM64_ROOT   the arm64 root (default /opt/quillet/arm64-root)
#   QUILLET_QEMU_PLUGIN_WORK  where the plugin is built (default ~/.cache/quillet/qemu-plugin)
#
# A pass's count is that of 21 passes less that of 1, over 20, so that the program's start is
# left out. Each processor qemu is asked for is a set of instructions Highway picks its target
# from: cortex-a72 (a Raspberry Pi 4's core) and cortex-a76 (a Pi 5's) have NEON, max has SVE2.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/arm64}"
arm_root="${QUILLET_ARM64_ROOT:-/opt/quillet/arm64-root}"
work="${QUILLET_QEMU_PLUGIN_WORK:-${XDG_CACHE_HOME:-$HOME/.cache}/quillet/qemu-plugin}"
program="$build/bench/pipeline/display_count"
[ -x "$program" ] || { echo "count-arm64-instructions: no $program (cmake --build --preset arm64)" >&2; exit 1; }
mkdir -p "$work"
plugin="$work/libinsn.so"
if [ ! -f "$plugin" ]; then
  (cd "$work" && apt-get source -q --download-only qemu >/dev/null 2>&1) ||
    { echo "count-arm64-instructions: apt-get source qemu failed (is there a deb-src entry?)" >&2; exit 1; }
  tarball="$(ls "$work"/qemu_*.orig.tar.* | sed -n 1p)"
  top="$(tar -tf "$tarball" | sed -n 1p | cut -d/ -f1)"
  tar -xf "$tarball" -C "$work" "$top/tests/plugin/insn.c" "$top/include/qemu/qemu-plugin.h"
  # shellcheck disable=SC2046
  gcc -shared -fPIC -O2 -I"$work/$top/include/qemu" $(pkg-config --cflags glib-2.0) \
    -o "$plugin" "$work/$top/tests/plugin/insn.c" $(pkg-config --libs glib-2.0)
fi

count() # CPU LEVEL PASSES: the instructions the program ran
{
  qemu-aarch64 -L "$arm_root" -cpu "$1" -plugin "$plugin",inline=on -d plugin "$program" "$2" "$3" 2>&1 >/dev/null |
    sed -n 's/^insns: //p'
}

printf '%-12s %14s %14s %8s\n' cpu scalar vector "vector/scalar"
for cpu in cortex-a72 cortex-a76 max; do
  per_pass=()
  for level in scalar vector; do
    one=$(count "$cpu" "$level" 1)
    many=$(count "$cpu" "$level" 21)
    per_pass+=($(((many - one) / 20)))
  done
  printf '%-12s %14d %14d %8s\n' "$cpu" "${per_pass[0]}" "${per_pass[1]}" \
    "$(awk -v v="${per_pass[1]}" -v s="${per_pass[0]}" 'BEGIN { printf "%.3f", v / s }')"
done
