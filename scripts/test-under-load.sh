#!/usr/bin/env bash
# Runs the test command as a busy desktop would: two CPU-bound processes run
# beside it, Qt's accessibility bridge is on, and it runs once for each
# desktop case of KADRIM_LOAD_CASES (default: both):
#   session     a D-Bus session bus of its own with the accessibility bus
#               started (a desktop session starts it at log-in; Qt joins it
#               only when it is already there);
#   autolaunch  no session bus set, with dbus-x11 and at-spi2-core installed:
#               libdbus starts a bus from each X display the tests open, as
#               on a desktop where the session's variables did not reach the
#               terminal.
# Each stage ends with its ten slowest tests and their share of their limit.
# On any exit, an interrupt included, the load and the test run are ended.
#   scripts/test-under-load.sh [FLAVOUR ...]   (default: KADRIM_TEST_FLAVOURS, else every stage)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$#" -gt 0 ] && export KADRIM_TEST_FLAVOURS="$*"
"$root/scripts/install-deps.sh"

load=()
run=""
clean_up() {
  local pid
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
  load=()
  # The test run has a process group of its own: end all of it, not only its first process.
  [ -n "$run" ] && kill -TERM -- "-$run" 2>/dev/null || true
  run=""
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

for _ in 1 2; do
  ( while :; do :; done ) &
  load+=("$!")
done
echo "test-under-load: load processes ${load[*]}; stages: ${KADRIM_TEST_FLAVOURS:-normal address thread fuzz}"

status=0
for case in ${KADRIM_LOAD_CASES:-session autolaunch}; do
  start=$(date +%s)
  echo "=== test-under-load: desktop case $case ==="
  set -m  # the test run in a process group of its own, so an interrupt here can end it whole
  if [ "$case" = session ]; then
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 dbus-run-session -- bash -c '
      dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
        echo "test-under-load: no accessibility bus; the bridge stays off" >&2
      exec "$1"' _ "$root/scripts/test.sh" &
  else
    env -u DBUS_SESSION_BUS_ADDRESS QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$root/scripts/test.sh" &
  fi
  run=$!
  set +m
  case_status=0
  wait "$run" || case_status=$?
  run=""
  [ "$case_status" -eq 0 ] || status=$case_status
  echo "test-under-load: case $case $([ "$case_status" -eq 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s"
done
clean_up
echo "test-under-load: $([ "$status" -eq 0 ] && echo passed || echo FAILED) beside two CPU-bound processes (cases: ${KADRIM_LOAD_CASES:-session autolaunch})"
exit "$status"
