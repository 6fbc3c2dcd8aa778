#!/usr/bin/env bash
# Installs what is missing, builds and runs every test headless: the normal
# build, the AddressSanitizer+UBSan build and the ThreadSanitizer build, then a
# bounded run of each fuzz target (KADRIM_FUZZ_SECONDS each, default 20).
# KADRIM_TEST_FLAVOURS chooses the stages (default: "normal address thread fuzz").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
status=0
for flavour in ${KADRIM_TEST_FLAVOURS:-normal address thread fuzz}; do
  start=$(date +%s)
  echo "=== $flavour ==="
  if [ "$flavour" = fuzz ]; then
    FUZZ_SECONDS=${KADRIM_FUZZ_SECONDS:-20} "$root/scripts/fuzz.sh" || status=1
  else
    dir=$("$root/scripts/build.sh" "$flavour" | tail -n 1)
    ctest --test-dir "$dir" --output-on-failure -j2 --timeout 300 || status=1
  fi
  echo "=== $flavour: $(( $(date +%s) - start )) s ==="
done
exit $status
