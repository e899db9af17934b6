# Sourced by the fixture scripts. A server's pid file holds its pid and its start time, so a pid
# file left by an earlier run never leads to a signal for a process that has taken the number
# since: only the very process a fixture started is ever stopped.

# The start time of process $1 (field 22 of /proc/PID/stat, in clock ticks since boot).
process_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name (field 2) may hold spaces and parentheses: the fields after it follow the
  # last ") ".
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ -n "${20:-}" ] || return 1
  echo "${20}"
}

# Records process $1 in pid file $2.
write_pid_file() {
  local start
  start=$(process_start_time "$1") || start=gone
  echo "$1 $start" >"$2"
}

# Prints the pid recorded in file $1 when that same process still runs; fails otherwise (no
# file, a file without a start time, the process ended, or the number now names another one).
owned_pid() {
  local pid="" start="" now
  [ -f "$1" ] || return 1
  read -r pid start <"$1" || true
  [ -n "$pid" ] && [ -n "$start" ] || return 1
  now=$(process_start_time "$pid") || return 1
  [ "$now" = "$start" ] || return 1
  echo "$pid"
}
