#!/usr/bin/env bash
# Runs a command on a fresh Xvfb display with a window manager (openbox), so
# close requests reach the window as they would on a desktop.
#   run_under_xvfb.sh COMMAND [ARG ...]
# The command starts once the window manager has taken the display. A window
# manager that ends while the command runs is started again (a close request
# needs one), and when the command fails the window manager's own output is
# shown after it.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
  log=$(mktemp)
  ( while :; do openbox >>"$log" 2>&1 || echo "openbox ended with status $?" >>"$log"; sleep 0.2; done ) &
  keeper=$!
  for _ in $(seq 1 300); do
    wmctrl -m >/dev/null 2>&1 && break
    sleep 0.1
  done
  status=0
  if wmctrl -m >/dev/null 2>&1; then
    "$@" || status=$?
  else
    echo "no window manager took the display within 30 s" >&2
    status=1
  fi
  # The keeper goes first; openbox then ends with the display.
  kill $keeper 2>/dev/null || true
  if [ $status -ne 0 ] && [ -s "$log" ]; then
    echo "--- window manager output:" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  exit $status
' _ "$@"
