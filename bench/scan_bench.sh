#!/usr/bin/env bash
# The first scan of a new user, with the programs as the README runs them:
# the supervisor Tundo-UPnP of the build starts the web configuration child,
# the server child and Ferndex (with its Ferndex-ReadTags and the decoder
# plug-ins) on the music folder, here a corpus.py library. Runs in a private
# network namespace (loopback only) with a private HOME. Reports the first
# scan's tracks per second (status "Scanning Library..." to "Library
# Contains ..."), the CPU seconds of the scanner and its tag readers, the peak
# memory (VmHWM) of every process, the memory each holds at rest after the
# scan (VmRSS and its anonymous part, 5 s after the status, or
# SCAN_BENCH_REST_SECONDS), and the time of a rescan that finds nothing
# changed (the start-up scan of a second start of the supervisor). With
# PERF=1 the scans are sampled with perf and the CPU time per track is listed
# by thread and library (PERF_ARGS adds perf record options such as -g;
# PERF_KEEP names a folder that keeps the perf data and the scanner's
# mappings at rest, /proc/<pid>/smaps).
# usage: bash bench/scan_bench.sh <build dir> <corpus.py library>
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
library="$(cd "${2:?library made by corpus.py}" && pwd)"
if [ "${SCAN_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env SCAN_BENCH_IN_NAMESPACE=1 bash "$0" "$build" "$library"
fi
ip link set lo up
work="$(mktemp -d)"
# The runtime folder is a memory file system, as a login session's is
# (/run/user/<uid>): the tag readers' exchange files and events live there.
runtime="$(mktemp -d -p /dev/shm)"
supervisor=""
follower=""
cleanup() {
  if [ -n "$follower" ]; then kill "$follower" 2>/dev/null || true; fi
  if [ -n "$supervisor" ]; then kill -TERM "$supervisor" 2>/dev/null || true; wait "$supervisor" 2>/dev/null || true; fi
  [ -n "${PERF_KEEP:-}" ] && cp "$work"/perf.*.data "$PERF_KEEP"/ 2>/dev/null; rm -rf "$work" "$runtime"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo "XDG_MUSIC_DIR=\"$library\"" > "$XDG_CONFIG_HOME/user-dirs.dirs"
data="$XDG_DATA_HOME/Tonewright/Ferndex-r8"
ticks=$(getconf CLK_TCK)

# The pids of the supervisor's tree.
tree() {
  local pids="$1" all="$1" next
  while [ -n "$pids" ]; do
    next=""
    for p in $pids; do next="$next $(cat /proc/"$p"/task/*/children 2>/dev/null || true)"; done
    pids="$(echo $next)"
    all="$all $pids"
  done
  echo $all
}
# CPU ticks of a process and its reaped children.
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null || echo 0; }
scanner_pid() {
  for p in $(tree "$supervisor"); do
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = Ferndex ] && { echo "$p"; return; }
  done
  echo ""
}

# Follows the status file alone, every 10 ms, and writes "start <time>
# <scanner CPU ticks>" when it shows "Scanning Library..." and "end ..." when
# it then shows the library statistics: a scan of a small library can take
# less than one round of the memory sampling, which would miss its status.
# Ends with the supervisor.
follow_status() {
  local status="$1" out="$2" scanning=0 scanner="" text
  while kill -0 "$supervisor" 2>/dev/null; do
    [ -z "$scanner" ] && scanner=$(scanner_pid)
    text="$(tr -d '\0' 2>/dev/null < "$status" || true)"
    if [ "$scanning" = 0 ] && [[ "$text" == "Scanning Library..."* ]]; then
      scanning=1; echo "start $(date +%s.%N) $(cpu_ticks "$scanner")" >> "$out"
    elif [ "$scanning" = 1 ] && [[ "$text" == "Library Contains "* ]]; then
      echo "end $(date +%s.%N) $(cpu_ticks "$scanner") $text" >> "$out"; return
    fi
    sleep 0.01
  done
}

# One start of the supervisor until its start-up scan has shown the library
# statistics; prints "seconds cpu-seconds tracks" and leaves the peaks in
# $work/peaks.<label>.
run_scan() {
  local label="$1" status="$data/TundoStatus.bin" start=0 end=0 cpu0=0 cpu1=0 text
  declare -A peak=()
  rm -f "$status"
  local perfpid=""
  if [ "${PERF:-}" = 1 ]; then
    # perf follows the supervisor's whole tree and nothing else.
    perf record -q -F 999 ${PERF_ARGS:-} -o "$work/perf.$label.data" -- "$build/bin/Tundo-UPnP" > "$work/supervisor.$label.log" 2>&1 &
    perfpid=$!
    until supervisor=$(cat /proc/"$perfpid"/task/*/children 2>/dev/null | awk '{print $1}') && [ -n "$supervisor" ]; do
      sleep 0.01
    done
  else
    "$build/bin/Tundo-UPnP" > "$work/supervisor.$label.log" 2>&1 &
    supervisor=$!
  fi
  local follow="$work/status.$label"
  : > "$follow"
  follow_status "$status" "$follow" &
  follower=$!
  while :; do
    if grep -q '^end ' "$follow"; then
      wait "$follower" || true
      follower=""
      read -r _ start cpu0 < <(grep '^start ' "$follow")
      read -r _ end cpu1 text < <(grep '^end ' "$follow")
      break
    fi
    for p in $(tree "$supervisor"); do
      local name hwm
      name=$(cat /proc/"$p"/comm 2>/dev/null || true)
      hwm=$(awk '/VmHWM/ {print $2}' /proc/"$p"/status 2>/dev/null || true)
      [ -n "$name" ] && [ -n "$hwm" ] || continue
      [ "$name" = Tundo-UPnP ] && [ "$p" != "$supervisor" ] && name="Tundo-UPnP child"
      [[ "$name" == Ferndex-ReadTag* ]] && echo "$p" >> "$work/readers.$label"
      if [ "${peak[$name]:-0}" -lt "$hwm" ]; then peak[$name]=$hwm; fi
    done
    sleep 0.05
  done
  # At rest: the scan has ended and its status is shown; what each process
  # still holds a few seconds later is what it holds until the next change.
  sleep "${SCAN_BENCH_REST_SECONDS:-5}"
  : > "$work/rest.$label"
  for p in $(tree "$supervisor"); do
    local name rss anon
    name=$(cat /proc/"$p"/comm 2>/dev/null || true)
    rss=$(awk '/^VmRSS/ {print $2}' /proc/"$p"/status 2>/dev/null || true)
    anon=$(awk '/^Anonymous:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || true)
    [ -n "$name" ] && [ -n "$rss" ] || continue
    if [ "$name" = Tundo-UPnP ] && [ "$p" != "$supervisor" ]; then
      if tr '\0' ' ' < /proc/"$p"/cmdline | grep -q -- --webconfig; then name="web child"; else name="server child"; fi
    fi
    echo "$name|$rss|${anon:-0}" >> "$work/rest.$label"
    # The scanner's mappings at rest, kept with the perf data.
    if [ "$name" = Ferndex ] && [ -n "${PERF_KEEP:-}" ]; then cp /proc/"$p"/smaps "$PERF_KEEP/smaps.$label" 2>/dev/null || true; fi
  done
  kill -TERM "$supervisor"
  if [ -n "$perfpid" ]; then wait "$perfpid" || true; else wait "$supervisor" || true; fi
  supervisor=""
  : > "$work/peaks.$label"
  for name in "${!peak[@]}"; do echo "$name|${peak[$name]}" >> "$work/peaks.$label"; done
  echo "$(echo "$end - $start" | bc -l) $(echo "($cpu1 - $cpu0) / $ticks" | bc -l) ${text#Library Contains }"
}

# CPU time per track by thread (or program) and library, from perf samples
# of the whole scan (the period of a cpu-clock sample is in nanoseconds).
per_step() {
  local label="$1" tracks="$2"
  perf report -q -i "$work/perf.$label.data" --no-children --sort comm,dso -F overhead,period,comm,dso -t '|' 2>/dev/null |
    awk -F'|' -v tracks="$tracks" '{ gsub(/^ +| +$/, "", $3); gsub(/^ +| +$/, "", $4); us = $2 / 1000 / tracks;
      if ($3 ~ /^Ferndex/ && us >= 1) printf "| %s | %s | %.0f |\n", $3, $4, us }' | head -40
}

read -r first_s first_cpu first_rest <<<"$(run_scan first)"
tracks=$(awk '{print $1}' <<<"$first_rest")
read -r again_s again_cpu again_rest <<<"$(run_scan again)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
printf "first scan: %s tracks in %.2f s, %.0f tracks/s, scanner and readers %.1f CPU s (%.0f us/track)\n" \
  "$tracks" "$first_s" "$(echo "$tracks / $first_s" | bc -l)" "$first_cpu" "$(echo "$first_cpu * 1000000 / $tracks" | bc -l)"
printf "unchanged rescan: %.2f s, scanner %.1f CPU s\n" "$again_s" "$again_cpu"
echo "peak memory (VmHWM, MB), first scan / rescan:"
sort "$work/peaks.first" | while IFS='|' read -r name kb; do
  again=$(awk -F'|' -v n="$name" '$1 == n {print $2}' "$work/peaks.again")
  printf "  %-18s %6.1f / %6.1f\n" "$name" "$(echo "$kb / 1024" | bc -l)" "$(echo "${again:-0} / 1024" | bc -l)"
done
echo "at rest ${SCAN_BENCH_REST_SECONDS:-5} s after the scan (VmRSS, of it anonymous, MB), first scan / rescan:"
sort "$work/rest.first" | while IFS='|' read -r name kb anon; do
  again=$(awk -F'|' -v n="$name" '$1 == n {print $2; exit}' "$work/rest.again")
  printf "  %-18s %6.1f (%5.1f) / %6.1f\n" "$name" "$(echo "$kb / 1024" | bc -l)" "$(echo "$anon / 1024" | bc -l)" \
    "$(echo "${again:-0} / 1024" | bc -l)"
done
echo "tag-reader programs seen, first scan / rescan: $(sort -u "$work/readers.first" 2>/dev/null | wc -l) / $(sort -u "$work/readers.again" 2>/dev/null | wc -l)"
if [ "${PERF:-}" = 1 ]; then
  echo "first scan, CPU us per track by thread and library (perf):"
  echo "| thread or program | library | us/track |"
  echo "|---|---|---|"
  per_step first "$tracks"
fi
