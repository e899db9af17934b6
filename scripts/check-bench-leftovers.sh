#!/usr/bin/env bash
# Runs one quick round of every benchmark that writes files, with a private benchmark folder
# and temporary folder, and fails when a benchmark reports an error (its teardown reports any
# file it left) or when either folder is not as empty afterwards as it was before.
#
#   scripts/check-bench-leftovers.sh PATH/TO/velarion_bench
set -euo pipefail

bench=${1:?usage: check-bench-leftovers.sh PATH/TO/velarion_bench}
root=$(mktemp -d "${TMPDIR:-/tmp}/velarion-bench-check-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir "$root/bench" "$root/tmp"

status=0
VELARION_BENCH_DIR="$root/bench" VELARION_BENCH_QUICK=1 TMPDIR="$root/tmp" \
  "$bench" --benchmark_filter='BM_WriterAppend|BM_PlainWrite|BM_Pipeline/1024|BM_RealtimeCpu|BM_LongRecordingMemory' \
  --benchmark_min_time=0.05 >"$root/out.txt" 2>&1 || status=$?
cat "$root/out.txt"
if [ "$status" -ne 0 ]; then
  echo "FAIL: the benchmarks exited with $status"
  exit 1
fi
for name in BM_WriterAppend BM_PlainWrite BM_Pipeline/1024 BM_RealtimeCpu BM_LongRecordingMemory; do
  if ! grep -q "^$name" "$root/out.txt"; then
    echo "FAIL: $name did not run"
    exit 1
  fi
done
if grep -q 'ERROR OCCURRED' "$root/out.txt"; then
  echo "FAIL: a benchmark reported an error"
  exit 1
fi
left=$(find "$root/bench" "$root/tmp" -mindepth 1)
if [ -n "$left" ]; then
  echo "FAIL: left behind:"
  echo "$left"
  exit 1
fi
echo "PASS: nothing left behind"
