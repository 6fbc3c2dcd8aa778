#!/usr/bin/env bash
# The desktop entry's command: a run that fails keeps the terminal open until
# Enter, with a line that says so; a run that succeeds closes it at once.
#   menu_command_test.sh PATH_TO_kadrim-miner-menu
set -euo pipefail
scratch=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cp "$1" "$scratch/kadrim-miner-menu"
printf '#!/bin/sh\necho "tool ran $*"\nexit "$FAKE_STATUS"\n' >"$scratch/kadrim-miner"
chmod +x "$scratch/kadrim-miner"
# Standard input that never ends: a read would wait on it.
mkfifo "$scratch/in"
exec 3<>"$scratch/in"

out=$(FAKE_STATUS=0 "$scratch/kadrim-miner-menu" --a <&3) || fail "a successful run gave status $?"
[ "$out" = "tool ran --a" ] || fail "a successful run wrote: $out"

FAKE_STATUS=1 "$scratch/kadrim-miner-menu" <&3 >"$scratch/out" &
launcher=$!
for _ in $(seq 1 600); do
  grep -q "Pulsa Intro" "$scratch/out" && break
  sleep 0.1
done
grep -q "terminó con el estado 1. Pulsa Intro para cerrar esta ventana." "$scratch/out" || fail "no prompt: $(cat "$scratch/out")"
kill -0 "$launcher" 2>/dev/null || fail "the command ended without waiting for Enter"
echo >&3
status=0
wait "$launcher" || status=$?
[ "$status" -eq 1 ] || fail "the failed run's status became $status"
head -n 1 "$scratch/out" | grep -qx "tool ran " || fail "the tool's own lines: $(cat "$scratch/out")"
echo "menu command: passed"
