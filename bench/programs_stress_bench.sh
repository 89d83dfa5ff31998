#!/usr/bin/env bash
# The long form of the programs' stress test: the supervisor of a build (with
# its server child and scanner) over a corpus.py library for a given number of
# minutes, with four browsers, two walkers, a searcher and two players at once,
# while a few album folders move out of the library and back every interval
# (120 s unless given), so that the scanner rescans all the while. The driver
# (tests/program/stress/programs_stress.py) prints the requests per kind, their
# latencies, the Browse answers per minute and the longest hold of the media
# database's write lock, and exits non-zero on a fault. Moved folders wait
# beside the library (or in the driver's temporary folder when that is on the
# same file system) and are all moved back at the end.
# usage: bash bench/programs_stress_bench.sh <build dir> <corpus.py library> <minutes> [move interval s]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
library="$(cd "${2:?library made by corpus.py}" && pwd)"
minutes="${3:?minutes}"
interval="${4:-120}"
# The first scan of a large library takes minutes; the driver's default
# bound is meant for the test's small one.
exec /usr/bin/python3 "$root/tests/program/stress/programs_stress.py" "$build/bin" "$((minutes * 60))" \
  --library "$library" --move-every "$interval" --scan-limit 3600
