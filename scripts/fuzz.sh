#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz": clang 14, ASan+UBSan) in
# build-fuzz/ and runs each for FUZZ_SECONDS seconds (default 60) on a copy of
# its seed corpus, through the same CTest tests and preset as the test
# command's fuzz stage, so with the same sanitizer options.
# Fails when any target finds a crash, a leak or a broken check; the failing
# input is kept in build-fuzz/fuzz/artifacts/<target>/ and the run's output is
# shown.
#   FUZZ_TARGETS    targets to run (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" fuzz >/dev/null
select=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  select=(-R "^fuzz\\.($(tr -s ' ' '|' <<<"$FUZZ_TARGETS"))\$")
fi
cd "$root"
KADRIM_FUZZ_SECONDS=$seconds exec ctest --preset fuzz --timeout $((seconds + 120)) "${select[@]}"
