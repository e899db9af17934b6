#!/usr/bin/env bash
# Runs one quick round of every benchmark that writes files and fails when a benchmark reports
# an error (its own teardown reports any file it left) or when the folders it may write to are
# not as empty afterwards as they were before: /dev/shm (where the benchmarks write by default)
# and the temporary folder. Where a private mount namespace is allowed, both are fresh tmpfs
# mounts the run has to itself, so the default folder is what gets checked; elsewhere the run
# writes to a private folder (VELARION_BENCH_DIR) with a private TMPDIR.
#
#   scripts/check-bench-leftovers.sh PATH/TO/velarion_bench [BENCHMARK_FILTER]
set -euo pipefail

bench=$(realpath "${1:?usage: check-bench-leftovers.sh PATH/TO/velarion_bench [FILTER]}")
filter=${2:-'BM_WriterAppend|BM_PlainWrite|BM_Pipeline/1024|BM_RealtimeCpu|BM_LongRecordingMemory|BM_AnalyzeFile'}
root=$(mktemp -d "${TMPDIR:-/tmp}/velarion-bench-check-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir "$root/tmp" "$root/bench"

# Inside the run: the benchmarks, then what is left where they may write.
cat >"$root/run.sh" <<'INNER'
set -u
bench=$1 filter=$2 root=$3 private=$4
if [ "$private" = 1 ]; then
  mount -t tmpfs velarion-bench-shm /dev/shm || exit 90
  mount -t tmpfs velarion-bench-tmp "$root/tmp" || exit 90
  dirs="/dev/shm $root/tmp"
else
  export VELARION_BENCH_DIR="$root/bench"
  dirs="$root/bench $root/tmp"
fi
status=0
VELARION_BENCH_QUICK=1 TMPDIR="$root/tmp" "$bench" --benchmark_filter="$filter" \
  --benchmark_min_time=0.2 >"$root/out.txt" 2>&1 || status=$?
# shellcheck disable=SC2086
find $dirs -mindepth 1 >"$root/left.txt"
exit "$status"
INNER

status=0
if unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private bash "$root/run.sh" "$bench" "$filter" "$root" 1 || status=$?
  if [ "$status" -eq 90 ]; then
    status=0
    bash "$root/run.sh" "$bench" "$filter" "$root" 0 || status=$?
  fi
else
  bash "$root/run.sh" "$bench" "$filter" "$root" 0 || status=$?
fi
cat "$root/out.txt"
if [ "$status" -ne 0 ]; then
  echo "FAIL: the benchmarks exited with $status"
  exit 1
fi
ran=$(grep -c '^BM_' "$root/out.txt" || true)
if [ "$ran" -eq 0 ]; then
  echo "FAIL: no benchmark ran"
  exit 1
fi
if grep -q 'ERROR OCCURRED' "$root/out.txt"; then
  echo "FAIL: a benchmark reported an error"
  exit 1
fi
if [ -s "$root/left.txt" ]; then
  echo "FAIL: left behind:"
  cat "$root/left.txt"
  exit 1
fi
echo "PASS: $ran benchmarks left nothing behind"
