# Sourced by the view scripts. Whether a process this script started still runs, safe against
# its number being given to another process: once the shell has reaped a job, its number may
# soon be another program's (pid_max can be 32768), and a kill by the old number would end a
# stranger, such as another test's view. A process is known by its number and its start time.

# The start time of process $1 (clock ticks since boot), or nothing when there is no such process.
started_at() {
  awk '{ sub(/^.*\) /, ""); print $20 }' "/proc/$1/stat" 2>/dev/null
}

# Whether process $1, which started at $2 (started_at when it was made), still runs: the same
# number, the same start time, and not ended (a zombie).
still_running() {
  [ -n "$1" ] && [ -n "$2" ] || return 1
  pa_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  pa_rest=${pa_stat##*) }
  pa_state=${pa_rest%% *}
  [ "$pa_state" != Z ] && [ "$(printf '%s\n' "$pa_rest" | awk '{ print $20 }')" = "$2" ]
}

# Sends signal $3 (default TERM) to process $1 started at $2, only if it is still that process.
kill_if_running() {
  if still_running "$1" "$2"; then
    kill "-${3:-TERM}" "$1" 2>/dev/null
  fi
  return 0
}
