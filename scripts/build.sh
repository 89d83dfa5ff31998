#!/usr/bin/env bash
# Installs what is missing and builds the optimised programs into build/release/bin.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/deps.sh
build="$root/build/release"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNDO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
