#!/usr/bin/env bash
# Runs a command on a fresh Xvfb display with a window manager (openbox), so
# close requests reach the window as they would on a desktop.
#   run_under_xvfb.sh COMMAND [ARG ...]
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c 'openbox >/dev/null 2>&1 & wm=$!; "$@"; status=$?; kill $wm 2>/dev/null; exit $status' _ "$@"
