#!/usr/bin/env bash
# Builds the test programs of the most threaded libraries under
# ThreadSanitizer into build/tsan/ and runs them through CTest: kit (the HTTP
# server's network threads, task hand-off and connections moved between
# them), server/library, server/device, server/browse (pages written outside
# the browse lock), the scanner (the tag-reader pool, the scan and watch
# threads; the scanner programs its tests start are built here too),
# foundation/formats (the gathered journal) and foundation/threads (pools,
# aborters, calls waited for only until a deadline). Libraries and test code are
# built at -O1. The device's end-to-end tests that start the real server
# programs are left out: those programs are not built here (they would
# double the build), and their threads are the same kit and device code
# these tests run in process. Arguments are passed to ctest (for example
# -R NptHttpServer).
#
# Reports about code of ours fail the test; the only suppressions are for
# named third-party libraries, in tsan.supp.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/deps.sh

build="${TUNDO_TSAN_BUILD_DIR:-$root/build/tsan}"
jobs="$(nproc)"
programs=(kit_tests server_library_tests server_device_tests server_browse_tests scanner_tests
  foundation_formats_tests foundation_threads_tests)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTUNDO_TSAN=ON -DTUNDO_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$build" -j "$jobs" --target "${programs[@]}"

export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$root/tsan.supp second_deadlock_stack=1 history_size=4}"
# Only those programs' tests (each test carries its program's name as its
# label), without the end-to-end tests that start the real server programs,
# and without the tests of sizes and kill points whose work runs on one
# thread over large inputs (memory in proportion to a text, twenty scans
# killed at random points, a full disk, 16 MiB playlists, a resize beyond
# its budget, 50,001-track menus, an oversized radio answer, huge tags):
# under ThreadSanitizer each takes minutes of a core to tell nothing about
# threads, and the AddressSanitizer run has them all.
labels="^($(IFS='|'; echo "${programs[*]}"))\$"
endToEnd='MediaServerEndToEnd\.|NodeClientEndToEnd\.|TerminalOutput\.|DecoderListingEndToEnd\.'
sizes='KTJson\.ManySmallValuesCostMemoryInProportionToTheText$|FerndexArt\.ScansKilledAtRandomPointsLeaveEveryArtRowWhole$'
sizes+='|FullDiskScanTest\.|PlaylistFiles\.OnlyTheFirst16MiBAreRead$|ArtStore\.AResizeBeyondTheBudget'
sizes+='|LargeTrackLists\.|RadioResponseCacheLimit\.|HugeTagsScan\.'
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "$labels" -E "^($endToEnd|$sizes)" "$@"
