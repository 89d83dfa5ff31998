#!/usr/bin/env bash
# The kit's HTTP server against a minimal one-thread epoll server, under wrk
# at 1, 8 and 64 connections: a 1 KiB static answer on both, and a SOAP Echo
# on the kit. Runs inside a private network namespace (loopback only).
# usage: bash bench/kit_http_bench.sh [build dir] [seconds per run]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
seconds="${2:-5}"
if [ "${KIT_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env KIT_BENCH_IN_NAMESPACE=1 bash "$0" "$build" "$seconds"
fi
ip link set lo up
ip link set lo multicast on
lua="$(mktemp)"
trap 'rm -f "$lua"; kill $(jobs -p) 2>/dev/null || true' EXIT
cat > "$lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"urn:schemas-tundo-test:service:Echo:1#Echo"'
wrk.body = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:Echo xmlns:u="urn:schemas-tundo-test:service:Echo:1"><Text>hello</Text></u:Echo></s:Body></s:Envelope>'
LUA
"$build/bin/reference_http_server" 18080 &
sleep 60000 | "$build/bin/bench_kit_http" 18081 &
sleep 1
run() { # name url connections [script]
  local out
  out="$(wrk -t "$(( $3 < 4 ? $3 : 4 ))" -c "$3" -d "${seconds}s" --latency ${4:+-s "$4"} "$2")"
  printf '%-10s c=%-3s %12s req/s  p50 %-9s errors: %s\n' "$1" "$3" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1=="50%" {print $2}' <<<"$out")" \
    "$(grep -c 'Socket errors\|Non-2xx' <<<"$out" || true)"
}
for c in 1 8 64; do
  run reference "http://127.0.0.1:18080/static" "$c"
  run kit-static "http://127.0.0.1:18081/static" "$c"
  run kit-echo "http://127.0.0.1:18081/bench-0000-0000-0000-000000000000/Echo/control.xml" "$c" "$lua"
done
