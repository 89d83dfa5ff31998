#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run,
# and the npm packages the tests drive. Idempotent: when everything is present
# it only checks, and `apt-get update` or npm run only when something has to
# be installed.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the programs link
  libsqlite3-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libtiff-dev libwebp-dev libgif-dev
  libssl-dev libicu-dev libcairo2-dev libpango1.0-dev libx11-dev libsystemd-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libmp3lame-dev libtag1-dev libasound2-dev
  libfftw3-dev libwavpack-dev
  # tools the tests drive
  openssl sox ffmpeg imagemagick xvfb xauth iproute2 util-linux xdg-user-dirs procps
  # the CPU load scripts/test-under-load.sh runs the tests beside
  stress-ng
  # tagged audio files for the tag reader's tests and its benchmark's library,
  # and the encoders the codec plug-in tests make their fixtures with
  flac lame vorbis-tools python3-mutagen opus-tools wavpack musepack-tools
  # DIDL-Lite checks: xmllint, the packaged DIDL-Lite schema the test copy comes from, libxml2 for the fuzzers
  libxml2-utils libgupnp-av-1.0-3 libxml2-dev
  # a real UPnP control point for the kit's discovery test, and the HTTP load generator of bench/
  python3-gi gir1.2-gupnp-1.6 gir1.2-gssdp-1.6 wrk curl
  # the web configuration site's browser test: headless Chromium driven by Selenium, html5lib's checks
  chromium chromium-driver python3-selenium python3-html5lib
  # the media server's end-to-end test parses every Result with GUPnP-AV
  gir1.2-gupnp-av-1.0
  # tools/hung-share (a FUSE mirror that can hang, for bench/hung_share_bench.sh) and its fusermount3
  libfuse3-dev fuse3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm run the npm control points below; a machine whose Node.js
# came with its own npm keeps it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive

  # On a freshly booted machine the system's own updater holds the package
  # manager's locks for minutes. apt-get then fails at once ("Could not get
  # lock"); wait for the lock instead, saying so once, for at most
  # TUNDO_APT_LOCK_WAIT seconds (default 15 minutes) in all.
  lock_wait="${TUNDO_APT_LOCK_WAIT:-900}"
  lock_deadline=$((SECONDS + lock_wait))
  apt_get() {
    local said=0 output status
    while :; do
      set +e
      output="$($SUDO apt-get "$@" 2>&1)"
      status=$?
      set -e
      if [ $status -eq 0 ]; then
        [ -z "$output" ] || printf '%s\n' "$output"
        return 0
      fi
      if ! grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock" <<<"$output"; then
        printf '%s\n' "$output" >&2
        return $status
      fi
      if [ $SECONDS -ge $lock_deadline ]; then
        printf '%s\n' "$output" >&2
        echo "The package manager stayed locked for ${lock_wait} s; giving up." >&2
        return $status
      fi
      if [ $said -eq 0 ]; then
        echo "The package manager is busy (another apt or the system's updater holds its lock); waiting for it..." >&2
        said=1
      fi
      sleep 5
    done
  }

  echo "Installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm control points of the end-to-end tests (upnp-device-client), at the
# versions the lock file in tests/node pins, installed into build/node (which
# git ignores). Nothing happens while the installed lock file is that one.
root="$(cd "$(dirname "$0")/.." && pwd)"
node_dir="$root/build/node"
if ! cmp -s "$root/tests/node/package-lock.json" "$node_dir/package-lock.json" \
   || [ ! -f "$node_dir/node_modules/upnp-device-client/package.json" ]; then
  echo "Installing the npm test clients into $node_dir"
  mkdir -p "$node_dir"
  cp "$root/tests/node/package.json" "$root/tests/node/package-lock.json" "$node_dir/"
  npm ci --prefix "$node_dir" --no-audit --no-fund --loglevel=error >/dev/null
fi
