# Waiting on processes and conditions, for the scripts that start programs
# in the background (the tour, the examples, the program tests). Sourced.
# Every wait is bounded; none of these prints anything.

# until_true SECONDS COMMAND...: runs COMMAND every tenth of a second until
# it succeeds (status 0) or SECONDS pass (status 1).
until_true() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# running PID: whether the process still runs.
running() { kill -0 "$1" 2>/dev/null; }

# until_ended SECONDS PID: waits for the process to end (status 1 if it
# still runs after SECONDS); it is not reaped.
until_ended() { until_true "$1" eval "! running $2"; }

# stop_process PID: TERM, then KILL after three seconds; reaped. Status 0.
stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    until_ended 3 "$pid" || kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  return 0
}
