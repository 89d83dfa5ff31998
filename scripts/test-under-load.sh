#!/usr/bin/env bash
# Runs the whole test suite (scripts/test.sh, which installs what is missing,
# builds and runs every test through CTest) while stress-ng keeps two CPU
# workers per core busy beside it: the tests must hold on a loaded machine.
# Arguments are passed to scripts/test.sh (and so to ctest). stress-ng is
# stopped at the end, whether the tests pass, fail or are interrupted; the
# exit code is the tests'.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# stress-ng comes with the project's packages.
bash scripts/deps.sh

workers=$((2 * $(nproc)))
stress-ng --cpu "$workers" --quiet &
stress_pid=$!

# stress-ng stops its workers when it is told to end (and they end with it
# should it be killed).
stop_stress() {
  if kill -0 "$stress_pid" 2>/dev/null; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$stress_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$stress_pid" 2>/dev/null || true
  fi
  wait "$stress_pid" 2>/dev/null || true
}
trap stop_stress EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "Running the tests beside stress-ng --cpu $workers (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
status=0
bash scripts/test.sh "$@" || status=$?
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
