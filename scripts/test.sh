#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with all labels (unit,
# e2e, gui; ctest starts the PulseAudio and Xvfb services), then the unit tests
# under AddressSanitizer + UBSan and under ThreadSanitizer.
#   scripts/test.sh              everything
#   VELARION_SANITIZERS=0 ...    skip the two sanitizer builds
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure_and_build build
ln -sf build/compile_commands.json compile_commands.json
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

if [ "${VELARION_SANITIZERS:-1}" != "0" ]; then
  configure_and_build build-asan -DVELARION_SANITIZE=address
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
  configure_and_build build-tsan -DVELARION_SANITIZE=thread
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
fi
