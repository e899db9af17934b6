#!/usr/bin/env bash
# Starts or stops an Xvfb display for the gui and e2e tests:
#   xvfb-fixture.sh start RUNTIME_DIR [DISPLAY]
#   xvfb-fixture.sh stop RUNTIME_DIR
# Without DISPLAY (or with "auto") Xvfb takes the first free display number itself; with one,
# that number is used, and a display another server already holds is an error. Either way the
# display in use is written to RUNTIME_DIR/display for the tests to read. Stop ends only the
# server this script started (its pid and start time are in RUNTIME_DIR/xvfb.pid); no other X
# server is ever signalled, whatever display it holds.
set -euo pipefail
action=${1:-}
dir=${2:-}
display=${3:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
  echo "usage: $0 start RUNTIME_DIR [DISPLAY|auto] | stop RUNTIME_DIR" >&2
  exit 2
fi
# shellcheck source=fixture-pid.sh
source "$(dirname "$0")/fixture-pid.sh"
pidfile=$dir/xvfb.pid

stop_server() {
  local pid
  if pid=$(owned_pid "$pidfile"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null && pid=$(owned_pid "$pidfile"); then kill -9 "$pid" || true; fi
  fi
  rm -f "$pidfile" "$dir/display"
}

# The pid in the lock file of display number $1 when that process runs.
lock_holder() {
  local holder
  [ -e "/tmp/.X$1-lock" ] || return 1
  holder=$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null || true)
  [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null || return 1
  echo "$holder"
}

failed_start() {
  echo "$1; its log:" >&2
  cat "$dir/xvfb.log" >&2 || true
  stop_server
  exit 1
}

case "$action" in
start)
  stop_server
  mkdir -p "$dir"
  rm -f "$dir/displayfd"
  # -noreset: by default the server resets whenever its last client leaves, and a client that
  # connects during the reset is refused (a test that opens the display right after the program
  # under test closed it failed that way now and then).
  options=(-screen 0 1920x1200x24 -nolisten tcp -noreset +extension GLX +extension RANDR)
  # Xvfb writes its display number to descriptor 3 once it listens: only then is the display
  # ours (a display that answers may be another server's).
  if [ -z "$display" ] || [ "$display" = auto ]; then
    Xvfb -displayfd 3 "${options[@]}" 3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
  else
    if holder=$(lock_holder "${display#:}") || DISPLAY=$display xdpyinfo >/dev/null 2>&1; then
      echo "display $display is held by another X server${holder:+ (pid $holder)}; name a free" \
        "display, or none to have one picked" >&2
      exit 1
    fi
    Xvfb "$display" -displayfd 3 "${options[@]}" 3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
  fi
  write_pid_file $! "$pidfile"
  for _ in $(seq 1 100); do
    owned_pid "$pidfile" >/dev/null || failed_start "Xvfb ended while starting"
    num=$(tr -d ' \n' <"$dir/displayfd" 2>/dev/null || true)
    if [ -n "$num" ] && DISPLAY=:$num xdpyinfo >/dev/null 2>&1; then
      echo ":$num" >"$dir/display"
      echo "Xvfb running on :$num"
      exit 0
    fi
    sleep 0.1
  done
  failed_start "Xvfb did not answer"
  ;;
stop)
  stop_server
  ;;
*)
  echo "usage: $0 start RUNTIME_DIR [DISPLAY|auto] | stop RUNTIME_DIR" >&2
  exit 2
  ;;
esac
