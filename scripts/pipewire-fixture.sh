#!/usr/bin/env bash
# Starts or stops a private PipeWire server with its pulse server for the e2e tests:
#   pipewire-fixture.sh start|stop|restart|kill RUNTIME_DIR
# PipeWire, WirePlumber (the session manager) and pipewire-pulse run under their own
# dbus-run-session, in their own process group, with RUNTIME_DIR as XDG_RUNTIME_DIR (and
# HOME, configuration and state below it, so nothing of the user's set-up is read or kept).
# The pulse server listens at unix:RUNTIME_DIR/pulse/native, the same place as in
# pulse-fixture.sh, and gets the same null sink "velarion_sink" (48 kHz, stereo, described as
# Velarion_Null_Sink) as default output, with its monitor as default input, so a test runs
# unchanged on either server. Works as root (the CI user).
#
# Actions, also for tests that take the server away under a running capture:
#   start    (re)starts everything from an empty RUNTIME_DIR and waits until the sink is the
#            default; exits non-zero, printing the servers' log, when that does not happen
#   stop     ends every process of the server (SIGTERM, SIGKILL after 5 s) and waits for them
#   restart  stop, then start (clients must reconnect; the sink is new)
#   kill     SIGKILLs every process of the server at once, as a crash would; start brings it back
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
export PIPEWIRE_RUNTIME_DIR=$dir
export PULSE_RUNTIME_PATH=$dir/pulse
export PULSE_SERVER=unix:$dir/pulse/native
export HOME=$dir/home
export XDG_CONFIG_HOME=$dir/config
export XDG_STATE_HOME=$dir/state
# The servers need no X display (PipeWire's X11 bell would otherwise hold the test display)
# and must not find a session bus or a PipeWire other than their own.
unset DISPLAY DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR
pidfile=$dir/server.pid
log=$dir/server.log

# shellcheck source=fixture-pid.sh
source "$(dirname "$0")/fixture-pid.sh"

# The process group of dbus-run-session and everything it started, when it still runs. While
# its leader runs it must be the process this script started; once the leader is gone the
# number cannot be taken by another process while members of the group remain.
server_group() {
  [ -f "$pidfile" ] || return 1
  local pid="" start=""
  read -r pid start <"$pidfile" || true
  [ -n "$pid" ] && [ -n "$start" ] || return 1
  if [ -d "/proc/$pid" ]; then
    owned_pid "$pidfile" >/dev/null || return 1
  fi
  kill -0 -- "-$pid" 2>/dev/null || return 1
  echo "$pid"
}

stop_server() {
  local group
  if group=$(server_group); then
    kill -TERM -- "-$group" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}

kill_server() {
  local group
  if group=$(server_group); then
    kill -KILL -- "-$group" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}

fail() {
  echo "$1; the servers' log:" >&2
  cat "$log" >&2 || true
  stop_server
  exit 1
}

start_server() {
  stop_server
  rm -rf "$dir"
  mkdir -p "$dir/home" "$dir/config" "$dir/state"
  chmod 700 "$dir"
  # setsid gives the servers a process group of their own (the pid recorded is its leader), so
  # stop and kill reach every one of them. The session manager and the pulse server connect to
  # PipeWire, so they start once its socket is there.
  setsid dbus-run-session -- bash -c '
    pipewire &
    for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
    wireplumber &
    pipewire-pulse &
    wait' >"$log" 2>&1 </dev/null &
  write_pid_file $! "$pidfile"

  local ready=0
  for _ in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then ready=1; break; fi
    server_group >/dev/null || fail "PipeWire ended while starting"
    sleep 0.1
  done
  [ "$ready" = 1 ] || fail "PipeWire's pulse server did not answer"
  [[ "$(pactl info 2>/dev/null)" == *"Server Name: "*PipeWire* ]] ||
    fail "The server answering is not PipeWire's"

  pactl load-module module-null-sink sink_name=velarion_sink \
    sink_properties=device.description=Velarion_Null_Sink rate=48000 channels=2 >/dev/null ||
    fail "Cannot load the null sink"
  # The session manager applies the defaults once it knows the sink and its monitor, which can
  # come a moment after the module loaded: ask again until the server reports them.
  for _ in $(seq 1 100); do
    local sink source
    sink=$(pactl get-default-sink 2>/dev/null || true)
    source=$(pactl get-default-source 2>/dev/null || true)
    if [ "$sink" = velarion_sink ] && [ "$source" = velarion_sink.monitor ]; then
      echo "PipeWire running at $PULSE_SERVER"
      return 0
    fi
    [ "$sink" = velarion_sink ] || pactl set-default-sink velarion_sink >/dev/null 2>&1 || true
    [ "$source" = velarion_sink.monitor ] ||
      pactl set-default-source velarion_sink.monitor >/dev/null 2>&1 || true
    sleep 0.1
  done
  fail "The null sink did not become the default"
}

case "$action" in
start | restart)
  start_server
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
