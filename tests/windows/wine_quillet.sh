#!/bin/sh
# quillet.exe under wine, for scripts that run "quillet ARGS": QUILLET_WINE and QUILLET_EXE name
# wine and the program. The wine prefix's server is ended afterwards: its desktop belongs to the
# X display of the run, which goes away with it.
"$QUILLET_WINE" "$QUILLET_EXE" "$@"
status=$?
wineserver -k 2>/dev/null
exit $status
