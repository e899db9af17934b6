#!/usr/bin/env bash
# Measures how many frames a second the program draws, on a private Xvfb display with a
# private PulseAudio server: frames over 10 s of recording, then 10 s without a recording.
#   scripts/measure-frame-rate.sh [DISPLAY]        (default: a free one)
# Extra options for the measuring tool go in VELARION_FRAME_RATE_ARGS, for instance
#   VELARION_FRAME_RATE_ARGS="--program /path/to/other/velarion --start 65,213"
set -euo pipefail
cd "$(dirname "$0")/.."
display=${1:-}
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velarion velarion_frame_rate

runtime=$PWD/build/measure-services
bash scripts/xvfb-fixture.sh start "$runtime/xvfb" "$display" >/dev/null
display=$(cat "$runtime/xvfb/display")
bash scripts/pulse-fixture.sh start "$runtime/pulse" >/dev/null
cleanup() {
  bash scripts/pulse-fixture.sh stop "$runtime/pulse" || true
  bash scripts/xvfb-fixture.sh stop "$runtime/xvfb" || true
}
trap cleanup EXIT

export DISPLAY=$display
export XDG_RUNTIME_DIR=$runtime/pulse
export PULSE_RUNTIME_PATH=$runtime/pulse/pulse
export PULSE_SERVER=unix:$runtime/pulse/pulse/native
# The program starts from its defaults, not from what an earlier run (or the user) chose.
export XDG_CONFIG_HOME=$runtime/config
rm -rf "$XDG_CONFIG_HOME"
read -r -a extra <<<"${VELARION_FRAME_RATE_ARGS:-}"
./build/velarion_frame_rate --seconds 10 "${extra[@]}"
./build/velarion_frame_rate --seconds 10 --idle "${extra[@]}"
