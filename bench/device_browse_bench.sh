#!/usr/bin/env bash
# The media server device under wrk: SOAP Browse requests of 50 items of one
# flat container of every track ("[All Titles]" of the default tree) posted
# to the real server child at 8 connections: at the last page, walking every
# page after the first in turn, then at StartingIndex 0 at 8 and at 1
# connection; then a Search of the whole library for every audio item (50
# items) at 8 and at 1 connection; then the same at 8 connections with pages
# of 200 items (last page, walking, StartingIndex 0, Search); with the server
# child's memory (VmRSS, VmHWM) after each. Runs inside a private network
# namespace (loopback only), over a corpus.py library that it scans first
# with the build's Ferndex.
# usage: bash bench/device_browse_bench.sh <build dir> <corpus.py library> [seconds per run]
# With DEVICE_BENCH_SCANNED=<folder>, the scanned data folder is kept there
# after the scan and copied from there instead of scanning when it is not
# empty (the same library for runs of several builds). DEVICE_BENCH_RUNS
# chooses the runs (mode[items]:connections, e.g. "walk:8" for pages of 50
# items or "walk200:8" for pages of 200; modes last, walk, first, search);
# DEVICE_BENCH_PERF=<file> samples the server child with perf (call graphs)
# over the runs into that file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
library="$(cd "${2:?library made by corpus.py}" && pwd)"
seconds="${3:-10}"
if [ "${DEVICE_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env DEVICE_BENCH_IN_NAMESPACE=1 bash "$0" "$build" "$library" "$seconds"
fi
scanned="${DEVICE_BENCH_SCANNED:-}"

ip link set lo up
ip link set lo multicast on
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 1; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo "XDG_MUSIC_DIR=\"$library\"" > "$XDG_CONFIG_HOME/user-dirs.dirs"
data="$XDG_DATA_HOME/Tonewright/Ferndex-r8"

# Scan: the supervisor runs Ferndex over the music folder; it is stopped once
# the scanner's status says the library is listed and the track count has
# held still for 5 s (the scanner itself stays, watching the folders).
if [ -n "$scanned" ] && [ -n "$(ls -A "$scanned" 2>/dev/null)" ]; then
  mkdir -p "$data"
  cp -a "$scanned/." "$data/"
  echo "scanned library copied from $scanned: $(sqlite3 "$data/FerndexMainDBv8.bin" "SELECT count(*) FROM QuarnTable;") tracks"
else
  start=$(date +%s)
  "$build/bin/Tundo-UPnP" > "$work/supervisor.log" 2>&1 &
  supervisor=$!
  last=-1; still=0
  while [ "$still" -lt 5 ]; do
    sleep 1
    count=$(sqlite3 "$data/FerndexMainDBv8.bin" "SELECT count(*) FROM QuarnTable;" 2>/dev/null || echo -1)
    text="$(tr -d '\0' 2>/dev/null < "$data/TundoStatus.bin" || true)"
    if [ "$count" = "$last" ] && [ "$count" -gt 0 ] && [[ "$text" == "Library Contains "* ]]; then
      still=$((still + 1))
    else
      still=0
    fi
    last=$count
  done
  kill -TERM "$supervisor"; wait "$supervisor" || true
  echo "scanned $last tracks in $(( $(date +%s) - start - 5 )) s"
  if [ -n "$scanned" ]; then
    mkdir -p "$scanned"
    cp -a "$data/." "$scanned/"
  fi
fi

ids="$("$build/bin/bench_device_ids")"
echo "$ids"
id=$(awk '$1=="id" {print $2}' <<<"$ids")
total=$(awk '$1=="tracks" {print $2}' <<<"$ids")

"$build/bin/Tundo-UPnP" --iswatched 0 > "$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:26125/DeviceDescription.xml" && break
  sleep 0.1
done
control=$(curl -s "http://127.0.0.1:26125/DeviceDescription.xml" | grep -o '/[^<]*/ContentDirectory/control.xml')

cat > "$work/browse.lua" <<'LUA'
local id = os.getenv("BENCH_ID")
local total = tonumber(os.getenv("BENCH_TOTAL"))
local mode = os.getenv("BENCH_MODE")
local items = tonumber(os.getenv("BENCH_ITEMS"))
local start = 0
local search = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
  .. 's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
  .. '<u:Search xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ContainerID>0</ContainerID>'
  .. '<SearchCriteria>upnp:class derivedfrom &quot;object.item.audioItem&quot;</SearchCriteria>'
  .. '<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>' .. items .. '</RequestedCount>'
  .. '<SortCriteria></SortCriteria></u:Search></s:Body></s:Envelope>'
if mode == "last" then start = math.max(total - items, 0) end
wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'
local template = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
  .. 's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
  .. '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>' .. id .. '</ObjectID>'
  .. '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>%d</StartingIndex>'
  .. '<RequestedCount>' .. items .. '</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
if mode == "search" then
  wrk.headers["SOAPACTION"] = '"urn:schemas-upnp-org:service:ContentDirectory:1#Search"'
end
function request()
  if mode == "search" then return wrk.format(nil, nil, nil, search) end
  local body = string.format(template, start)
  if mode == "walk" then
    start = start + items
    if start >= total then start = items end
  end
  return wrk.format(nil, nil, nil, body)
end
LUA
echo "server child after start: $(grep -E 'VmHWM|VmRSS' "/proc/$server/status" | tr -s ' \t\n' ' ')"
perf=""
if [ -n "${DEVICE_BENCH_PERF:-}" ]; then
  perf record -q -F 999 ${DEVICE_BENCH_PERF_ARGS:--g} -p "$server" -o "$DEVICE_BENCH_PERF" > /dev/null 2>&1 &
  perf=$!
  sleep 1
fi
for run in ${DEVICE_BENCH_RUNS:-last:8 walk:8 first:8 first:1 search:8 search:1 last200:8 walk200:8 first200:8 search200:8}; do
  spec=${run%:*} connections=${run#*:}
  mode=${spec%%[0-9]*} items=${spec#"$mode"}
  items=${items:-50}
  out="$(BENCH_ID="$id" BENCH_TOTAL="$total" BENCH_MODE="$mode" BENCH_ITEMS="$items" \
    wrk -t "$(( connections < 4 ? connections : 4 ))" -c "$connections" -d "${seconds}s" --latency \
    -s "$work/browse.lua" "http://127.0.0.1:26125$control")"
  echo "$mode, $items items, $connections connections: $(awk '/Requests\/sec/ {print $2}' <<<"$out") requests/s, p50 $(awk '$1=="50%" {print $2}' <<<"$out"), \
$(grep -E 'Non-2xx|Socket errors' <<<"$out" || echo 'no errors')"
  echo "  server child: $(grep -E 'VmHWM|VmRSS' "/proc/$server/status" | tr -s ' \t\n' ' ')"
done
if [ -n "$perf" ]; then kill -INT "$perf"; wait "$perf" 2>/dev/null || true; fi
kill -TERM "$server"; wait "$server" 2>/dev/null || true
