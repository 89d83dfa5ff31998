#!/usr/bin/env bash
# Sets up a fresh Debian machine for the project (packages), checks that
# includes keep the layers, builds every library, program and test under
# AddressSanitizer and UndefinedBehaviorSanitizer (libraries at -O1, test code
# at -O0), and runs all tests through CTest, the fuzz targets over their seeds
# among them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/deps.sh
bash scripts/check-layers.sh

build="${TUNDO_TEST_BUILD_DIR:-$root/build/test}"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTUNDO_SANITIZE=ON -DTUNDO_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
