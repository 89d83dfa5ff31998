#!/usr/bin/env bash
# Runs the timing-sensitive tests (threads left waiting for a share that
# stops answering, children released or stopped once they reach a state,
# aborts of calls that wait) on a starved core: each test program is pinned
# to one core that three busy loops share with it, so that a thread or
# process it starts may wait many milliseconds for its turn. These tests must
# wait for what they count, never for a clock.
# Builds the test programs under AddressSanitizer and UndefinedBehaviorSanitizer
# into build/test/ (as scripts/test.sh does, which installs the packages),
# then runs the suites three times in a row. The busy loops are stopped at the
# end, whether the tests pass, fail or are interrupted; the exit code is 1 when
# any run failed.
#
# The core: the first argument, else the last core of the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

core="${1:-$(($(nproc) - 1))}"
runs="${TUNDO_PINNED_RUNS:-3}"
build="${TUNDO_TEST_BUILD_DIR:-$root/build/test}"

# The tests of one file, as a filter: "Suite.Name:..." of each TEST, TEST_F
# or TUNDO_TEST_F (whose suite is its first argument) in it.
tests_of() {
  sed -nE 's/^(TUNDO_TEST_F|TEST_F|TEST)\(([A-Za-z0-9_]+),( [A-Za-z0-9_]+,)? ([A-Za-z0-9_]+)\).*/\2.\4/p' "$1" |
    paste -sd:
}

# Each program and the tests it runs.
suites=(
  "server_webconfig_tests FoldersPage.*:TextEditors.*"
  "server_browse_tests $(tests_of tests/server/browse/HungShareTest.cpp)"
  "server_device_tests MediaServerHungShare.*"
  "server_library_tests UserFileAnswers.*"
  "server_common_tests UserFileCalls.*"
  "scanner_tests ShareCalls.*:UnansweredShareScan.*:TagReaderClientTest.TheProgramsOfTheInstancesOtherScannersCountUntilTheyEnd:TagReaderClientTest.ReadersLeftBehindByScannersReplacedWhileAShareHoldsTheirReadsStayWithinTheCap"
  "foundation_threads_tests KTDetachedCall.*"
  "foundation_net_tests KTPipe.AClientThatSendsManyMessagesAtOnceHoldsBackNoOne:KTPipe.AClientThatLeavesItsAnswersUnreadIsClosedAndHoldsBackNoOne:XUrlFile.AbortEndsABlockedRead:XTCPSocket.Abort*"
  "server_supervisor_tests SupervisorStop.AKeptDatabaseWipeIsCarriedOutWhenTheSupervisorStops:SupervisorStop.ARescanKeptBehindAKeptRestartCarriedOutWithItIsAnsweredThatItWaits:SupervisorStop.KeptRestartsOfBothChildrenAreCarriedOutWithinOneStop:AddressWatcher.*"
  "server_webconfig_tests RestartWaits.AClientThatLeavesItsAnswersUnreadHoldsUpNoRestart"
  "program_tests ProgramEntry.*"
  "server_device_tests NodeClientEndToEnd.*"
  "kit_tests NPT_HttpServer.AStop*"
)
programs=()
for suite in "${suites[@]}"; do
  read -r program _ <<<"$suite"
  programs+=("$program")
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTUNDO_SANITIZE=ON -DTUNDO_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"

# As scripts/test.sh sets them (it says why).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in 1 2 3; do
  taskset -c "$core" sh -c 'while :; do :; done' &
  busy+=("$!")
done

echo "Running on core $core beside three busy loops, $runs runs"
failed=()
for run in $(seq "$runs"); do
  for suite in "${suites[@]}"; do
    read -r program filter <<<"$suite"
    echo "== run $run: $program --gtest_filter=$filter"
    if ! taskset -c "$core" "$build/bin/$program" --gtest_filter="$filter" --gtest_brief=1; then
      failed+=("run $run: $program $filter")
    fi
  done
done

if ((${#failed[@]} > 0)); then
  printf 'Failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "All $runs runs passed"
