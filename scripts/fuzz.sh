#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and runs one.
# Usage: bash scripts/fuzz.sh <target> [seconds]   (default 60 seconds)
# The run starts from the seeds in fuzz/corpus/<target>/ and writes new inputs to a
# scratch corpus under build/fuzz, never into the repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
target="${1:?usage: scripts/fuzz.sh <target> [seconds]}"
seconds="${2:-60}"

bash scripts/deps.sh
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTUNDO_SANITIZE=ON \
  -DTUNDO_FUZZ=ON -DTUNDO_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$build" --target "$target" -j "$(nproc)"

scratch="$build/corpus-run/$target"
mkdir -p "$scratch"
seeds="$root/fuzz/corpus/$target"
[ -d "$seeds" ] || seeds=""
"$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$scratch" $seeds
