#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests headless, one stage per
# flavour of CMakePresets.json: the normal build (every test, the soak and the
# very large inputs included), the AddressSanitizer+UBSan build with leaks
# checked and the ThreadSanitizer build (both without the soak), then a bounded
# run of each fuzz target (KADRIM_FUZZ_SECONDS each, default 20).
# KADRIM_TEST_FLAVOURS chooses the stages (default: "normal address thread fuzz").
# Every stage is the same two steps, scripts/build.sh and ctest --preset; the
# sanitizer options and suppressions are in the test presets. The display
# is the runner's: without QT_QPA_PLATFORM the tests use offscreen.
# After each stage, the ten slowest tests with their share of their limit.
# The last line says whether every stage passed, with each stage's time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cd "$root"
status=0
stages=()
for flavour in ${KADRIM_TEST_FLAVOURS:-normal address thread fuzz}; do
  start=$(date +%s)
  echo "=== $flavour ==="
  result=passed
  if ! dir=$("$root/scripts/build.sh" "$flavour" | tail -n 1); then
    result="FAILED (build)"
  else
    ctest --preset "$flavour" --output-junit "$dir/last-run.xml" || result=FAILED
    # How close each test came to its limit.
    if ctest --preset "$flavour" --show-only=json-v1 >"$dir/last-run-tests.json" 2>/dev/null &&
       [ -s "$dir/last-run.xml" ]; then
      python3 "$root/scripts/slowest-tests.py" "$dir/last-run.xml" "$dir/last-run-tests.json" || true
    fi
  fi
  [ "$result" = passed ] || status=1
  seconds=$(( $(date +%s) - start ))
  echo "=== $flavour: $result, $seconds s ==="
  stages+=("$flavour $result $seconds s")
done
summary=$(IFS=,; echo "${stages[*]}")
if [ "$status" -eq 0 ]; then
  echo "test.sh: every stage passed (${summary//,/, })"
else
  echo "test.sh: FAILED (${summary//,/, })"
fi
exit $status
