#!/usr/bin/env bash
# Media folders on a share that stops answering, or answers slowly, with the
# release programs: the supervisor over a copy of a corpus.py library (the
# healthy folder), a folder on a mount of tools/hung-share (the share, listed
# first) and a folder reached through a symbolic link into the share. Each
# scenario starts the programs, hangs the share (45 s) or slows it down while
# clients use the device and the site or the supervisor is stopped, killed
# or started again, prints its checks (what was measured, the bound, PASS or
# FAIL) and ends every process it started (bench/hung_share_bench.py says
# what each scenario does). Runs in private network, process and mount
# namespaces (loopback only); needs root.
# The programs are built (scripts/build.sh) when the release build lacks
# them, the library made with corpus.py (HUNG_SHARE_TRACKS tracks, 3000
# unless set) when its folder is missing or empty. Options after the library
# go to the driver: --scenario NAME[,NAME...] (names, "device", "stops",
# "mounts", "replaced", "counted" or "all", the default), --hang S, --long-hang S,
# --calls-hang S, --albums N, --players N.
# usage: nice bash bench/hung_share_bench.sh [build dir (build/release)] [corpus.py library] [driver options]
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
