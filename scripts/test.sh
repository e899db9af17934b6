#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with all labels (unit, e2e, gui;
# ctest starts the PulseAudio, PipeWire and Xvfb services), the Release build the README installs
# (the program and the unit tests, which then run), the unit tests under AddressSanitizer + UBSan
# and under ThreadSanitizer, and the Apple-like toolchain build (clang 16 with libc++).
#   scripts/test.sh              everything
#   VELARION_SANITIZERS=0 ...    skip the two sanitizer builds
#   VELARION_CLANG=0 ...         skip the clang + libc++ build
#   VELARION_RELEASE=0 ...       skip the Release build
# Each configuration is built once, in its own folder. Every phase runs even when one before it
# failed; the phases that failed are named at the end and the exit status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

failed=()
# Runs phase $1 (the function of that name) in a subshell of its own with errexit on, so its
# first failing step ends it, and notes a failure instead of stopping the run.
phase() {
  local name=$1 status
  echo "=== $name"
  set +e
  (
    set -e
    "$name"
  )
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "=== $name FAILED (exit status $status)"
    failed+=("$name")
  fi
}

main_build() {
  configure build
  cmake --build build -j "$jobs"
  ln -sf build/compile_commands.json compile_commands.json
  (cd build && ctest --output-on-failure -j "$jobs" --timeout 900)
}

release_build() {
  # The install build of the README: -O3, where GCC warns about things -O2 never shows.
  configure build-release -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release -j "$jobs" --target velarion unit_tests
  (cd build-release && ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
}

# Only the unit tests run under the sanitizers, so only they are built.
asan_build() {
  configure build-asan -DVELARION_SANITIZE=address
  cmake --build build-asan -j "$jobs" --target unit_tests
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
}

tsan_build() {
  configure build-tsan -DVELARION_SANITIZE=thread
  cmake --build build-tsan -j "$jobs" --target unit_tests
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
}

clang_build() {
  # The toolchain closest to Apple's that runs here: clang 16 with libc++ 16. Debian's prebuilt
  # GoogleTest is built against libstdc++, so this build makes its own from the sources. It builds
  # the analysis library, libaudiotap, the program and the unit tests with warnings as errors,
  # type-checks the macOS capture service, and runs the unit tests; benchmarks stay out.
  configure build-clang \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
    -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++ \
    -DVELARION_GTEST_SOURCE_DIR=/usr/src/googletest -DVELARION_BENCHMARKS=OFF \
    -DVELARION_CHECK_MACOS_SERVICE=ON
  cmake --build build-clang -j "$jobs" \
    --target velarion_core audiotap velarion unit_tests macos_service_check macos_wake_signal_check \
      macos_device_layer_check
  (cd build-clang && ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
}

phase main_build
if [ "${VELARION_RELEASE:-1}" != "0" ]; then phase release_build; fi
if [ "${VELARION_SANITIZERS:-1}" != "0" ]; then
  phase asan_build
  phase tsan_build
fi
if [ "${VELARION_CLANG:-1}" != "0" ]; then phase clang_build; fi

if [ "${#failed[@]}" -ne 0 ]; then
  echo "Failed phases: ${failed[*]}" >&2
  exit 1
fi
echo "All phases passed"
