#!/usr/bin/env bash
# A media folder on a share whose server stops answering, with the release
# programs: the supervisor over a corpus.py library (the healthy folder) and a
# copy of a few of its albums that tools/hung-share mirrors as a second media
# folder; once both are scanned the mirror hangs twice for 45 s while clients
# browse into it, browse the healthy folder and start its tracks
# (bench/hung_share_bench.py says what and prints the figures). Runs in
# private network, process and mount namespaces (loopback only); needs root.
# The programs are built (scripts/build.sh) when the release build lacks
# them, the library made with corpus.py (HUNG_SHARE_TRACKS tracks, 3000
# unless set) when its folder is missing or empty. Options after the library
# go to the driver (--hang S, --albums N, --players N).
# usage: bash bench/hung_share_bench.sh [build dir (build/release)] [corpus.py library] [driver options]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
library="${2:-$HOME/.cache/tundo-bench/corpus-${HUNG_SHARE_TRACKS:-3000}}"
shift $(( $# < 2 ? $# : 2 ))

if [ ! -x "$build/bin/Tundo-UPnP" ] || [ ! -x "$build/bin/hung-share" ]; then
  if [ "$(cd "$build" 2>/dev/null && pwd)" != "$root/build/release" ]; then
    echo "$build/bin lacks Tundo-UPnP or hung-share" >&2
    exit 1
  fi
  bash "$root/scripts/build.sh"
fi
if [ -z "$(ls -A "$library" 2>/dev/null)" ]; then
  python3 "${CORPUS_PY:-$root/../shared/bench/corpus.py}" "$library" -n "${HUNG_SHARE_TRACKS:-3000}"
fi
exec unshare --net --pid --fork --kill-child --mount-proc \
  /usr/bin/python3 "$root/bench/hung_share_bench.py" "$(cd "$build" && pwd)/bin" "$library" "$@"
