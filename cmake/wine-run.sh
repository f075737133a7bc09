#!/usr/bin/env bash
# Runs a Windows test program under wine for ctest: wine-run.sh WINE PROGRAM [ARGS...]
#
# Under load wine now and then ends a program before it reaches main: no output at all and a
# failing status within a moment. Such a run says nothing about the program, so it is run once
# more, and the log says so. A program that wrote anything is never run again: its result stands.
# The output is collected and passed on when the program ends (ctest reads it whole anyway).
set -u
wine="$1"
shift
out="$(mktemp "${TMPDIR:-/tmp}/wine-run-out.XXXXXX")"
err="$(mktemp "${TMPDIR:-/tmp}/wine-run-err.XXXXXX")"
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 2 ]; then
    break
  fi
  echo "wine-run: $(basename "$1") ended with status $status and no output before reaching its" \
    "main; running it once more" >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
