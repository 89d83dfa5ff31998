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

# The sanitizers' options, unless the caller sets their own (which then
# replace these whole). intercept_tls_get_addr=0: the AddressSanitizer runtime
# of GCC up to 13 (and of LLVM up to 16) reads the two words in front of a
# thread-local block that __tls_get_addr makes for a library loaded with
# dlopen (the decoder plug-ins' libraries have such storage), whenever the
# block starts at one offset of its page, as the address and size an old
# allocator kept there; with other words there, LeakSanitizer's tracer faults
# at exit ("Tracer caught signal 11"), as chance places the block. With this
# option the runtime leaves the call alone. .ci/run adds it to a CI's own
# options.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
