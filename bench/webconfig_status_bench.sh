#!/usr/bin/env bash
# The status text ("/status") and the status page ("/") under wrk at 8
# connections while a stand-in scanner rewrites "TundoStatus.bin" 50 times a
# second, as a scan in progress does. Runs the release server program in its
# web-configuration role inside a private network namespace with a private
# home (instance 0 enabled), so port 45537 and the user's files are never
# touched.
# usage: bash bench/webconfig_status_bench.sh [build dir] [seconds per run]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${2:-5}"
if [ "${WEB_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env WEB_BENCH_IN_NAMESPACE=1 bash "$0" "$build" "$seconds"
fi
ip link set lo up
home="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
data="$home/data/Tonewright/Ferndex-r8"
mkdir -p "$data"
printf '\0\0\0\0\0\0\0\0\0\0\0\0' >"$data/TundoUPnPCollections.bin"
# The stand-in scanner: a new status every 20 ms, written aside and renamed
# into place as the scanner writes its files.
python3 - "$data" <<'PY' &
import os, sys, time
folder = sys.argv[1]
n = 0
while True:
    n += 1
    with open(os.path.join(folder, "TundoStatus.tmp"), "w") as f:
        f.write("Scanning: %d of 100000 files, Various Artists/Album %d" % (n, n // 12))
    os.replace(os.path.join(folder, "TundoStatus.tmp"), os.path.join(folder, "TundoStatus.bin"))
    time.sleep(0.02)
PY
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" \
  "$build/bin/Tundo-UPnP" --webconfig >/dev/null &
for _ in $(seq 50); do
  curl -sf -o /dev/null http://127.0.0.1:45537/tundo.css && break
  sleep 0.1
done
run() { # name path
  local out
  out="$(wrk -t 4 -c 8 -d "${seconds}s" --latency "http://127.0.0.1:45537$2")"
  printf '%-8s %12s req/s  p50 %-9s p99 %-9s errors: %s\n' "$1" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1=="50%" {print $2}' <<<"$out")" \
    "$(awk '$1=="99%" {print $2}' <<<"$out")" "$(grep -c 'Socket errors\|Non-2xx' <<<"$out" || true)"
}
run status /status
run root /
