#!/usr/bin/env bash
# The kit's HTTP server against a minimal one-thread epoll server, under wrk
# at 1, 8 and 64 connections: a 1 KiB static answer on both, and a SOAP Echo
# on the kit. Runs inside a private network namespace (loopback only). Each
# figure is the median of several rounds, the three servers taking turns, so
# that load from elsewhere on a shared machine falls on all of them alike.
# usage: bash bench/kit_http_bench.sh [build dir] [seconds per run] [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${2:-5}"
rounds="${3:-5}"
if [ "${KIT_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env KIT_BENCH_IN_NAMESPACE=1 bash "$0" "$build" "$seconds" "$rounds"
fi
ip link set lo up
ip link set lo multicast on
work="$(mktemp -d)"
trap 'rm -rf "$work"; kill $(jobs -p) 2>/dev/null || true' EXIT
cat > "$work/echo.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"urn:schemas-tundo-test:service:Echo:1#Echo"'
wrk.body = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:Echo xmlns:u="urn:schemas-tundo-test:service:Echo:1"><Text>hello</Text></u:Echo></s:Body></s:Envelope>'
LUA
"$build/bin/reference_http_server" 18080 &
sleep 60000 | "$build/bin/bench_kit_http" 18081 &
sleep 1
run() { # name url connections [script]: appends "req/s p50-in-us errors" to $work/<name>-<connections>
  local out p50
  out="$(wrk -t "$(( $3 < 4 ? $3 : 4 ))" -c "$3" -d "${seconds}s" --latency ${4:+-s "$4"} "$2")"
  p50="$(awk '$1=="50%" { v = $2; if (v ~ /ms$/) v = v * 1000; else if (v ~ /us$/) v = v + 0; else v = v * 1000000; print v }' <<<"$out")"
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $p50 $(grep -c 'Socket errors\|Non-2xx' <<<"$out" || true)" \
    >> "$work/$1-$3"
}
median() { # column file
  sort -g -k "$1" "$2" | awk -v c="$1" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
for round in $(seq "$rounds"); do
  for c in 1 8 64; do
    run reference "http://127.0.0.1:18080/static" "$c"
    run kit-static "http://127.0.0.1:18081/static" "$c"
    run kit-echo "http://127.0.0.1:18081/bench-0000-0000-0000-000000000000/Echo/control.xml" "$c" "$work/echo.lua"
  done
done
printf '%-10s %-5s %12s %10s %7s   (median of %s rounds of %s s)\n' server conns "req/s" "p50 us" errors "$rounds" "$seconds"
for c in 1 8 64; do
  for name in reference kit-static kit-echo; do
    f="$work/$name-$c"
    printf '%-10s %-5s %12.0f %10.0f %7s   all: %s\n' "$name" "$c" "$(median 1 "$f")" "$(median 2 "$f")" \
      "$(awk '{ s += $3 } END { print s }' "$f")" "$(awk '{ printf "%.0f ", $1 }' "$f")"
  done
done
