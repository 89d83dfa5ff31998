#!/usr/bin/env bash
# Sets up, builds and starts the media server in the foreground. The music
# folder is the user's XDG music folder unless configured otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"

program="$root/build/release/bin/Tundo-UPnP"
if [ ! -x "$program" ]; then
  echo "The server program is not part of this build yet; the libraries were built." >&2
  exit 1
fi
exec "$program" "$@"
