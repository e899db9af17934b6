#!/usr/bin/env bash
# Starts or stops an Xvfb display for the gui and e2e tests:
#   xvfb-fixture.sh start|stop RUNTIME_DIR DISPLAY
set -euo pipefail
action=$1
dir=$2
display=$3
pidfile=$dir/xvfb.pid

stop_server() {
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  fi
}

case "$action" in
start)
  stop_server
  mkdir -p "$dir"
  # A display left behind by an earlier run that was killed.
  num=${display#:}
  if [ -e "/tmp/.X${num}-lock" ]; then
    old=$(tr -d ' ' < "/tmp/.X${num}-lock" || true)
    if [ -n "$old" ] && kill -0 "$old" 2>/dev/null && grep -q Xvfb "/proc/$old/cmdline" 2>/dev/null; then
      kill "$old" || true; sleep 0.5
    fi
    rm -f "/tmp/.X${num}-lock" "/tmp/.X11-unix/X${num}"
  fi
  # -noreset: by default the server resets whenever its last client leaves, and a client that
  # connects during the reset is refused (a test that opens the display right after the program
  # under test closed it failed that way now and then).
  Xvfb "$display" -screen 0 1920x1200x24 -nolisten tcp -noreset +extension GLX +extension RANDR \
    >"$dir/xvfb.log" 2>&1 &
  echo $! > "$pidfile"
  for _ in $(seq 1 100); do
    if DISPLAY=$display xdpyinfo >/dev/null 2>&1; then
      echo "Xvfb running on $display"
      exit 0
    fi
    sleep 0.1
  done
  echo "Xvfb did not start; its log:" >&2
  cat "$dir/xvfb.log" >&2 || true
  stop_server
  exit 1
  ;;
stop)
  stop_server
  ;;
*)
  echo "usage: $0 start|stop RUNTIME_DIR DISPLAY" >&2
  exit 2
  ;;
esac
