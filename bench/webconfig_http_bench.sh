#!/usr/bin/env bash
# The web configuration site under wrk: the style sheet (a static resource)
# and the PIN page (a page built for every request, under the site's request
# mutex), 8 connections each. Runs the release server program in its
# web-configuration role inside a private network namespace with a private
# home, so port 45537 and the user's settings are never touched.
# usage: bash bench/webconfig_http_bench.sh [build dir] [seconds per run]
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
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" \
  "$build/bin/Tundo-UPnP" --webconfig >/dev/null &
for _ in $(seq 50); do
  curl -sf -o /dev/null http://127.0.0.1:45537/tundo.css && break
  sleep 0.1
done
run() { # name path
  local out
  out="$(wrk -t 4 -c 8 -d "${seconds}s" --latency "http://127.0.0.1:45537$2")"
  printf '%-10s %12s req/s  p50 %-9s errors: %s\n' "$1" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1=="50%" {print $2}' <<<"$out")" \
    "$(grep -c 'Socket errors\|Non-2xx' <<<"$out" || true)"
}
run tundo.css /tundo.css
run PIN /PIN
