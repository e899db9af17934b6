#!/usr/bin/env bash
# Checks the loudness the program reports against ffmpeg's ebur128 filter (not part of CI):
#   scripts/loudness-check.sh [BUILD_DIR]
# On a private PulseAudio server, a generated programme (pink noise, a tone, a loud passage
# with peaks between the samples, a quiet passage) plays into the null sink while
# `velarion record` (the recording path the window uses, from the command line) records its
# monitor until it is interrupted. The integrated loudness and true peak the program measured for the take are then
# compared with `ffmpeg -af ebur128=peak=true` on the same file: within 0.1 LU and 0.3 dB.
# Installs ffmpeg when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${VELARION_LOUDNESS_SECONDS:-40}

bash scripts/install-deps.sh
if ! command -v ffmpeg >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends ffmpeg \
    >/dev/null
fi
if [ ! -f "$build/CMakeCache.txt" ]; then cmake -S . -B "$build" >/dev/null; fi
cmake --build "$build" -j 2 --target velarion >/dev/null

runtime=$(mktemp -d /tmp/velarion-loudness.XXXXXX)
player=""
cleanup() {
  if [ -n "$player" ]; then kill "$player" 2>/dev/null || true; fi
  bash scripts/pulse-fixture.sh stop "$runtime/pulse" || true
  rm -rf "$runtime"
}
trap cleanup EXIT
bash scripts/pulse-fixture.sh start "$runtime/pulse" >/dev/null
export XDG_RUNTIME_DIR=$runtime/pulse
export PULSE_RUNTIME_PATH=$runtime/pulse/pulse
export PULSE_SERVER=unix:$runtime/pulse/pulse/native
export HOME=$runtime/pulse/home

# The programme, 48 kHz stereo float, 33 s: 10 s of pink noise, 10 s of a 1 kHz tone at
# -20 dBFS with the right side 6 dB lower, 3 s of a 12 kHz tone whose samples fall 45 degrees
# off its peaks (-9 dBFS between samples, -12 dBFS on them), 10 s of quiet, pulsing noise.
programme=$runtime/programme.wav
sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$runtime/a.wav" synth 10 pinknoise vol 0.25
sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$runtime/b.wav" synth 10 sine 1000 \
  remix 1v0.1 1v0.05
sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$runtime/c.wav" synth 3 sine 12000 0 12.5 \
  vol 0.35
sox -q -n -r 48000 -c 2 -b 32 -e floating-point "$runtime/d.wav" synth 10 brownnoise \
  tremolo 3 80 vol 0.05
sox -q "$runtime/a.wav" "$runtime/b.wav" "$runtime/c.wav" "$runtime/d.wav" "$programme"

# Played over and over: the take is whatever stretch of it the recording catches.
(while true; do
  pacat --playback --device=velarion_sink --format=float32le --rate=48000 --channels=2 \
    --raw <(sox -q "$programme" -t raw -) 2>/dev/null || exit 0
done) &
player=$!
sleep 1

"$build/velarion" record --quiet --output "$runtime/take.wav" >"$runtime/record.txt" &
recorder=$!
sleep "$seconds"
kill -INT "$recorder"
wait "$recorder"
kill "$player" 2>/dev/null || true
player=""
cat "$runtime/record.txt"
# "Saved /path/take.wav: 40.123 s, 48000 Hz, 2 ch, 15.4 MB, -14.8 LUFS, -8.6 dBTP"
take=$(sed -n 's/^Saved \(.*\): [0-9.]* s, .*$/\1/p' "$runtime/record.txt")
ours_i=$(sed -n 's/^Saved .*, \(-\{0,1\}[0-9.]*\) LUFS, .*$/\1/p' "$runtime/record.txt")
ours_tp=$(sed -n 's/^Saved .* LUFS, \(-\{0,1\}[0-9.]*\) dBTP.*$/\1/p' "$runtime/record.txt")
if [ -z "$take" ] || [ -z "$ours_i" ] || [ -z "$ours_tp" ]; then
  echo "the recording reported no take or no loudness" >&2
  exit 1
fi

ffmpeg -nostdin -hide_banner -nostats -i "$take" -af ebur128=peak=true -f null - \
  2>"$runtime/ffmpeg.txt" || { cat "$runtime/ffmpeg.txt" >&2; exit 1; }
# The summary at the end: "I: -23.0 LUFS" and, under "True peak:", "Peak: -1.2 dBFS".
ref_i=$(sed -n 's/^ *I: *\(-\{0,1\}[0-9.]*\) LUFS$/\1/p' "$runtime/ffmpeg.txt" | tail -n 1)
ref_tp=$(sed -n 's/^ *Peak: *\(-\{0,1\}[0-9.inf]*\) dBFS$/\1/p' "$runtime/ffmpeg.txt" | tail -n 1)
if [ -z "$ref_i" ] || [ -z "$ref_tp" ]; then
  echo "no summary from ffmpeg:" >&2
  tail -n 20 "$runtime/ffmpeg.txt" >&2
  exit 1
fi

echo "take: $(soxi -D "$take" 2>/dev/null) s"
sox "$take" -n stats 2>&1 | sed -n '1,6p'
if [ -n "${VELARION_LOUDNESS_KEEP:-}" ]; then cp "$take" "$VELARION_LOUDNESS_KEEP"; fi
# Both print one decimal: their rounding (0.05 each) is allowed on top of the tolerances.
awk -v oi="$ours_i" -v ri="$ref_i" -v ot="$ours_tp" -v rt="$ref_tp" 'BEGIN {
  di = oi - ri; if (di < 0) di = -di
  dt = ot - rt; if (dt < 0) dt = -dt
  printf "integrated: velarion %.2f LUFS, ffmpeg %.1f LUFS, difference %.2f LU (at most 0.1)\n", oi, ri, di
  printf "true peak:  velarion %.2f dBTP, ffmpeg %.1f dBFS, difference %.2f dB (at most 0.3)\n", ot, rt, dt
  ok = (di <= 0.1 + 0.1) && (dt <= 0.3 + 0.1)
  print ok ? "PASS" : "FAIL"
  exit ok ? 0 : 1
}'
