#!/bin/sh
# quillet.exe under wine, for scripts that run "quillet ARGS": QUILLET_WINE and QUILLET_EXE name
# wine and the program.
exec "$QUILLET_WINE" "$QUILLET_EXE" "$@"
