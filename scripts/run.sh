#!/usr/bin/env bash
# Installs what is missing, builds, lays out the resource base and starts the
# tool from it with the stand-in node. Without a display it runs under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal >/dev/null
# The build lays out the resource base: build/resources/{bin/virezedad,adds/logo.png}.
cd "$root/build/resources"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the tool under Xvfb (display :99 unless taken)." >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$root/build/kadrim-miner"
fi
exec "$root/build/kadrim-miner"
