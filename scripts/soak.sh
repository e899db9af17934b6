#!/usr/bin/env bash
# Soak run (not part of CI): records 192 kHz x 8 channels of 32-bit float (or the most the null
# sink's monitor offers) from a private PulseAudio server through RecorderApp for MINUTES,
# playing a signal whose every sample names its frame and channel; then reads the file back
# with libsndfile and checks that no frame is missing, none repeated and every channel in
# place, and prints the dropped samples, the worker's CPU time and the peak resident memory.
#   scripts/soak.sh MINUTES
#   VELARION_BUILD_DIR=build-x scripts/soak.sh 10   another build folder (default: build)
#   VELARION_SOAK_DIR=/big/disk scripts/soak.sh 30  where the take goes (about 370 MB a minute)
#   VELARION_SOAK_KEEP=1 ...                        keep the take afterwards
set -euo pipefail
minutes=${1:?usage: scripts/soak.sh MINUTES}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null

build=${VELARION_BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velarion_soak >/dev/null

runtime=$(mktemp -d /tmp/velarion-soak-XXXXXX)
take_dir=${VELARION_SOAK_DIR:-$runtime}
cleanup() {
  bash scripts/pulse-fixture.sh stop "$runtime/pulse" || true
  if [ -z "${VELARION_SOAK_KEEP:-}" ]; then rm -rf "$runtime"; fi
}
trap cleanup EXIT

bash scripts/pulse-fixture.sh start "$runtime/pulse" >/dev/null
export XDG_RUNTIME_DIR=$runtime/pulse
export PULSE_RUNTIME_PATH=$runtime/pulse/pulse
export PULSE_SERVER=unix:$runtime/pulse/pulse/native
export HOME=$runtime/pulse/home

# A 7.1 map of the sink's own; the take's stream asks for the source's own map, so the server
# remaps nothing and the file's channels are the player's.
map=front-left,front-right,front-center,side-left,side-right,rear-left,rear-right,lfe
pactl load-module module-null-sink sink_name=velarion_soak rate=192000 channels=8 \
  format=float32le channel_map=$map sink_properties=device.description=Velarion_Soak_Sink \
  >/dev/null

keep=()
[ -n "${VELARION_SOAK_KEEP:-}" ] && keep=(--keep)
"$build/velarion_soak" --minutes "$minutes" --dir "$take_dir" --sink velarion_soak \
  --description Velarion_Soak_Sink --channel-map "$map" --rate 192000 --channels 8 "${keep[@]}"
