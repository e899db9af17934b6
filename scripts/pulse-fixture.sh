#!/usr/bin/env bash
# Starts or stops a private PulseAudio server for the e2e tests:
#   pulse-fixture.sh start|stop|restart|kill RUNTIME_DIR
# The server gets its own XDG_RUNTIME_DIR, one null sink "velarion_sink" and the
# sink's monitor as default source. Works as root (the CI user). pipewire-fixture.sh does the
# same for PipeWire, with the same actions and the socket in the same place.
#
# Actions, also for tests that take the server away under a running capture:
#   start    (re)starts the server from an empty RUNTIME_DIR; the socket is
#            unix:RUNTIME_DIR/pulse/native
#   stop     ends the server (SIGTERM, SIGKILL after 5 s) and waits for it
#   restart  stop, then start (clients must reconnect; the sink is new)
#   kill     SIGKILLs the server, as a crash would; start brings it back
# Tests find this script and the runtime folder of the server they run on through
# tests/support/test_services.hpp (VELARION_SOUND_SERVER_SCRIPT and VELARION_SOUND_SERVER_DIR
# in their environment).
set -euo pipefail
action=${1:-}
dir=${2:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|restart|kill RUNTIME_DIR" >&2
  exit 2
fi
export XDG_RUNTIME_DIR=$dir
export PULSE_RUNTIME_PATH=$dir/pulse
export PULSE_SERVER=unix:$dir/pulse/native
export HOME=$dir/home
pidfile=$dir/server.pid
# shellcheck source=fixture-pid.sh
source "$(dirname "$0")/fixture-pid.sh"

stop_server() {
  local pid
  if pid=$(owned_pid "$pidfile"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if pid=$(owned_pid "$pidfile"); then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$pidfile"
}

kill_server() {
  local pid
  if pid=$(owned_pid "$pidfile"); then
    kill -9 "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}

case "$action" in
start | restart)
  stop_server
  rm -rf "$dir"
  mkdir -p "$dir/pulse" "$dir/home"
  chmod 700 "$dir" "$dir/pulse"
  cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native
load-module module-null-sink sink_name=velarion_sink sink_properties=device.description=Velarion_Null_Sink rate=48000 channels=2
set-default-sink velarion_sink
set-default-source velarion_sink.monitor
load-module module-always-sink
PA
  pulseaudio --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
    --disable-shm=yes -n -F "$dir/default.pa" --log-target=file:"$dir/server.log" \
    --log-level=notice >/dev/null 2>&1 &
  write_pid_file $! "$pidfile"
  for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      echo "PulseAudio running at $PULSE_SERVER"
      exit 0
    fi
    sleep 0.1
  done
  echo "PulseAudio did not start; its log:" >&2
  cat "$dir/server.log" >&2 || true
  stop_server
  exit 1
  ;;
stop)
  stop_server
  ;;
kill)
  kill_server
  ;;
*)
  echo "usage: $0 start|stop|restart|kill RUNTIME_DIR" >&2
  exit 2
  ;;
esac
