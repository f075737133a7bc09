#!/bin/sh
# Runs an arm64 program under qemu-aarch64 for ctest and the tests that start programs:
#   qemu-run.sh QEMU ROOT CPU PROGRAM [ARGS...]
# with the arm64 root as qemu's library prefix. Qt (OpenCV's windows) looks for its platform
# plugins by a path that qemu does not redirect into the root: it is pointed there. exec, so that
# a signal sent to this process reaches the program.
qemu="$1" root="$2" cpu="$3"
shift 3
if [ -z "${QT_QPA_PLATFORM_PLUGIN_PATH:-}" ]; then
  QT_QPA_PLATFORM_PLUGIN_PATH="$root/usr/lib/aarch64-linux-gnu/qt5/plugins/platforms"
  export QT_QPA_PLATFORM_PLUGIN_PATH
fi
exec "$qemu" -L "$root" -cpu "$cpu" "$@"
