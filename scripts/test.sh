#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with all labels (unit, e2e, gui;
# ctest starts the PulseAudio, PipeWire and Xvfb services), the unit tests under
# AddressSanitizer + UBSan and under ThreadSanitizer, and the Apple-like toolchain build
# (clang 16 with libc++).
#   scripts/test.sh              everything
#   VELARION_SANITIZERS=0 ...    skip the two sanitizer builds
#   VELARION_CLANG=0 ...         skip the clang + libc++ build
# Each configuration is built once, in its own folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

configure build
cmake --build build -j "$jobs"
ln -sf build/compile_commands.json compile_commands.json
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)

if [ "${VELARION_SANITIZERS:-1}" != "0" ]; then
  # Only the unit tests run under the sanitizers, so only they are built.
  configure build-asan -DVELARION_SANITIZE=address
  cmake --build build-asan -j "$jobs" --target unit_tests
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
  configure build-tsan -DVELARION_SANITIZE=thread
  cmake --build build-tsan -j "$jobs" --target unit_tests
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
fi

if [ "${VELARION_CLANG:-1}" != "0" ]; then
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
fi
