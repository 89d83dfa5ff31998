#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer.
# Usage: bash scripts/fuzz.sh <target> [seconds]   builds that target and runs it
#                                                  (default 60 seconds)
#        bash scripts/fuzz.sh                      builds every target, runs none,
#                                                  and fails naming each that does not build
# A run starts from the seeds in fuzz/corpus/<target>/ and writes new inputs to a
# scratch corpus under build/fuzz, never into the repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
target="${1:-}"
seconds="${2:-60}"

bash scripts/deps.sh
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTUNDO_SANITIZE=ON \
  -DTUNDO_FUZZ=ON -DTUNDO_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null

if [ -z "$target" ]; then
  # Every target named in fuzz/CMakeLists.txt, each built on its own so that
  # one that fails does not hide the others.
  mapfile -t targets < <(sed -n 's/^tundo_add_fuzzer(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
  failed=()
  for each in "${targets[@]}"; do
    if ! cmake --build "$build" --target "$each" -j "$(nproc)"; then
      failed+=("$each")
    fi
  done
  if [ "${#failed[@]}" -ne 0 ]; then
    echo "fuzz targets that do not build: ${failed[*]}" >&2
    exit 1
  fi
  echo "all ${#targets[@]} fuzz targets built"
  exit 0
fi

cmake --build "$build" --target "$target" -j "$(nproc)"

scratch="$build/corpus-run/$target"
mkdir -p "$scratch"
seeds="$root/fuzz/corpus/$target"
[ -d "$seeds" ] || seeds=""
# LLVM's sanitizer runtime up to 16 has the fault that scripts/test.sh keeps
# LeakSanitizer's tracer from, and libFuzzer checks for leaks as it runs.
export ASAN_OPTIONS="${ASAN_OPTIONS:-intercept_tls_get_addr=0}"
"$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$scratch" $seeds
