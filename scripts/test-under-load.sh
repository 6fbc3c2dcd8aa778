#!/usr/bin/env bash
# Runs the test command as a busy desktop would: two CPU-bound processes run
# beside it, and it runs under a D-Bus session bus of its own with the
# accessibility bus started (a desktop session starts it at log-in; Qt joins it
# only when it is already there) and Qt's accessibility bridge on.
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

start=$(date +%s)
set -m  # the test run in a process group of its own, so an interrupt here can end it whole
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 dbus-run-session -- bash -c '
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
    echo "test-under-load: no accessibility bus; the bridge stays off" >&2
  exec "$1"' _ "$root/scripts/test.sh" &
run=$!
set +m
status=0
wait "$run" || status=$?
run=""
clean_up
echo "test-under-load: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s beside two CPU-bound processes, under a session bus"
exit "$status"
