#!/usr/bin/env bash
# Paused players on the real server with its default stall and pause times:
# the music folder holds one FLAC of noise made with sox; once the library
# holds it, two players GET the FLAC and its WAV conversion, take the first
# 1 MB, take nothing for the pause, then read on (paused_stream_client.py).
# Runs inside a private network namespace (loopback only).
# usage: bash bench/paused_stream_bench.sh <build dir> [pause seconds (300)] [track minutes (8)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
pause="${2:-300}"
minutes="${3:-8}"
if [ "${PAUSED_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env PAUSED_BENCH_IN_NAMESPACE=1 bash "$0" "$build" "$pause" "$minutes"
fi

ip link set lo up
ip link set lo multicast on
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 1; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$work/music"
chmod 700 "$XDG_RUNTIME_DIR"
echo "XDG_MUSIC_DIR=\"$work/music\"" > "$XDG_CONFIG_HOME/user-dirs.dirs"
data="$XDG_DATA_HOME/Tonewright/Ferndex-r8"

sox -n -r 44100 -c 2 -b 16 "$work/music/long-noise.flac" synth "$((minutes * 60))" whitenoise
sox "$work/music/long-noise.flac" -t raw -e signed -b 16 "$work/long-noise.pcm"

"$build/bin/Tundo-UPnP" > "$work/supervisor.log" 2>&1 &
for _ in $(seq 600); do
  count=$(sqlite3 "$data/FerndexMainDBv8.bin" "SELECT count(*) FROM QuarnTable;" 2>/dev/null || echo 0)
  if [ "$count" = 1 ] && curl -s -o /dev/null "http://127.0.0.1:26125/DeviceDescription.xml"; then
    break
  fi
  sleep 1
done
python3 "$root/bench/paused_stream_client.py" "$work/music/long-noise.flac" "$work/long-noise.pcm" "$pause"
