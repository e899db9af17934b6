#!/usr/bin/env bash
# What recording and idling cost (not part of CI). On a private PulseAudio server with a player
# feeding its null sink, and a private Xvfb display (Mesa's software OpenGL), each round measures
# in CPU seconds per second of the whole process:
#   - ffmpeg recording the sink's monitor to a 32-bit float WAV, and `velarion record` (the
#     window's recording path without a window), for the same time each, and their ratio;
#   - the recording worker's wake-ups a second, with the player stopped (an idle stream);
#   - the program under Xvfb idle and recording (velarion_frame_rate, which also counts frames).
# The medians of all rounds close the report.
#   scripts/bench-cpu.sh [DISPLAY]                 (default: a free one)
#   VELARION_BUILD_DIR=build-x ...                 another build folder (default: build)
#   VELARION_BENCH_ROUNDS=5 VELARION_BENCH_SECONDS=20 VELARION_BENCH_WINDOW_SECONDS=15
#   VELARION_BENCH_BASELINE=DIR ...                also measure another build's velarion in DIR
#                                                  in the same rounds (a build from before
#                                                  `velarion record`: its velarion_record)
set -euo pipefail
display=${1:-}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
if ! command -v ffmpeg >/dev/null; then
  apt-get install -y -q ffmpeg >/dev/null
fi

build=${VELARION_BUILD_DIR:-build}
rounds=${VELARION_BENCH_ROUNDS:-3}
seconds=${VELARION_BENCH_SECONDS:-20}
window_seconds=${VELARION_BENCH_WINDOW_SECONDS:-15}
baseline=${VELARION_BENCH_BASELINE:-}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velarion velarion_frame_rate >/dev/null

runtime=$(mktemp -d /tmp/velarion-bench-cpu-XXXXXX)
player_pid=
cleanup() {
  [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null || true
  bash scripts/pulse-fixture.sh stop "$runtime/pulse" || true
  bash scripts/xvfb-fixture.sh stop "$runtime/xvfb" || true
  rm -rf "$runtime"
}
trap cleanup EXIT

bash scripts/pulse-fixture.sh start "$runtime/pulse" >/dev/null
bash scripts/xvfb-fixture.sh start "$runtime/xvfb" "$display" >/dev/null
display=$(cat "$runtime/xvfb/display")
export XDG_RUNTIME_DIR=$runtime/pulse
export PULSE_RUNTIME_PATH=$runtime/pulse/pulse
export PULSE_SERVER=unix:$runtime/pulse/pulse/native
export HOME=$runtime/pulse/home
# The program starts from its defaults, not from what the user chose.
export XDG_CONFIG_HOME=$runtime/config
export DISPLAY=$display

# A tone into the null sink for as long as the player runs.
start_player() {
  (sox -q -n -t raw -e floating-point -b 32 -r 48000 -c 2 - synth 3600 sine 440 vol 0.5 |
    pacat --playback --device=velarion_sink --format=float32le --rate=48000 --channels=2 \
      --latency-msec=200 --client-name=velarion-bench-player) &
  player_pid=$!
  sleep 1
}
stop_player() {
  pkill -P "$player_pid" 2>/dev/null || true
  kill "$player_pid" 2>/dev/null || true
  wait "$player_pid" 2>/dev/null || true
  player_pid=
}

# User plus system CPU seconds of a process so far.
cpu_of() {
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / tck }' "/proc/$1/stat"
}

# ffmpeg recording the monitor for $seconds after a 2 s start; prints CPU-s/s.
measure_ffmpeg() {
  ffmpeg -nostdin -loglevel error -f pulse -sample_rate 48000 -channels 2 \
    -i velarion_sink.monitor -c:a pcm_f32le -y "$runtime/ffmpeg.wav" &
  local pid=$!
  sleep 2
  local before after
  before=$(cpu_of "$pid")
  sleep "$seconds"
  after=$(cpu_of "$pid")
  kill -INT "$pid"
  wait "$pid" || true
  rm -f "$runtime/ffmpeg.wav"
  awk -v a="$after" -v b="$before" -v s="$seconds" 'BEGIN { printf "%.4f\n", (a - b) / s }'
}

# Voluntary plus involuntary context switches of thread $2 of process $1.
switches_of() {
  awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }' \
    "/proc/$1/task/$2/status"
}

# The recording worker's thread id in process $1 (it names itself velarion-worker).
worker_of() {
  grep -l -x velarion-worker /proc/"$1"/task/*/comm 2>/dev/null | head -n 1 | cut -d/ -f5
}

# The recording path without a window, from folder $1, for $2 seconds after a 1 s start;
# prints "CPU-s/s wake-ups/s" (the worker's wake-ups). `velarion record` where the build has
# it, else the older benchmark-only recorder.
measure_record() {
  if ! grep -q -a -F -- '--duration' "$1/velarion"; then
    "$1/velarion_record" --seconds "$2" --dir "$runtime" >"$runtime/record.txt"
    awk '/process CPU/ { cpu = $(NF - 1) } /worker wake-ups/ { wakes = $3 }
         END { print cpu, wakes }' "$runtime/record.txt"
    return
  fi
  "$1/velarion" record --source Velarion_Null_Sink --rate 48000 --channels 2 --quiet \
    --output "$runtime/take.wav" >/dev/null &
  local pid=$!
  sleep 1
  local worker cpu_before cpu_after wakes_before wakes_after
  worker=$(worker_of "$pid")
  if [ -z "$worker" ]; then
    echo "velarion record has no worker thread" >&2
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" || true
    echo "0 0"
    return
  fi
  cpu_before=$(cpu_of "$pid")
  wakes_before=$(switches_of "$pid" "$worker")
  sleep "$2"
  cpu_after=$(cpu_of "$pid")
  wakes_after=$(switches_of "$pid" "$worker")
  kill -INT "$pid"
  wait "$pid" || echo "velarion record ended with status $?" >&2
  rm -f "$runtime"/take*.wav
  awk -v a="$cpu_after" -v b="$cpu_before" -v wa="$wakes_after" -v wb="$wakes_before" \
    -v s="$2" 'BEGIN { printf "%.4f %.1f\n", (a - b) / s, (wa - wb) / s }'
}

# The program from folder $1 under Xvfb, idle ("--idle") or recording; prints CPU-s/s and fps.
measure_window() {
  local line
  line=$("$build/velarion_frame_rate" --program "$1/velarion" --seconds "$window_seconds" "${@:2}")
  echo "$line" >&2
  awk '{ for (i = 1; i <= NF; ++i) { if ($i == "CPU-s/s") cpu = $(i - 1);
         if ($i == "frames" && $(i + 1) == "a") fps = $(i - 1) } }
       END { printf "%s %s\n", cpu, (fps == "" ? 0 : fps) }' <<<"$line"
}

builds=("$build")
names=(now)
if [ -n "$baseline" ]; then
  builds+=("$baseline")
  names+=(baseline)
fi

results=$runtime/results.txt
: >"$results"
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  for i in "${!builds[@]}"; do
    read -r _ wakes < <(measure_record "${builds[$i]}" 10)
    echo "${names[$i]} idle_stream_wakeups $wakes" | tee -a "$results"
  done
  start_player
  ffmpeg_cpu=$(measure_ffmpeg)
  echo "ffmpeg recording_cpu $ffmpeg_cpu" | tee -a "$results"
  for i in "${!builds[@]}"; do
    read -r cpu wakes < <(measure_record "${builds[$i]}" "$seconds")
    echo "${names[$i]} headless_recording_cpu $cpu" | tee -a "$results"
    echo "${names[$i]} playing_stream_wakeups $wakes" | tee -a "$results"
    awk -v v="$cpu" -v f="$ffmpeg_cpu" -v n="${names[$i]}" \
      'BEGIN { if (f > 0) printf "%s ratio_to_ffmpeg %.2f\n", n, v / f }' | tee -a "$results"
  done
  for i in "${!builds[@]}"; do
    read -r cpu fps < <(measure_window "${builds[$i]}" --idle)
    echo "${names[$i]} window_idle_cpu $cpu" | tee -a "$results"
    echo "${names[$i]} window_idle_fps $fps" | tee -a "$results"
    read -r cpu fps < <(measure_window "${builds[$i]}")
    echo "${names[$i]} window_recording_cpu $cpu" | tee -a "$results"
    echo "${names[$i]} window_recording_fps $fps" | tee -a "$results"
  done
  stop_player
done

echo "== medians over $rounds rounds (CPU in CPU-s/s of the whole process)"
cut -d' ' -f1,2 "$results" | sort -u | while read -r who what; do
  awk -v w="$who" -v x="$what" '$1 == w && $2 == x { print $3 }' "$results" | sort -g |
    awk -v w="$who" -v x="$what" '{ v[++n] = $1 }
      END { m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            printf "%-9s %-26s %8.4f   (%d runs)\n", w, x, m, n }'
done
echo "targets: headless recording <= 1.0x ffmpeg; idle-stream wake-ups <= 100 a second;"
echo "         window idle <= 0.05 and recording <= 0.25 CPU-s/s under Mesa's software OpenGL"
