#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz": clang 14, ASan+UBSan) in
# build-fuzz/ and runs each for FUZZ_SECONDS seconds (default 60) on a copy of
# its seed corpus.
# Fails when any target finds a crash, a leak or a broken check; the failing
# input is kept in build-fuzz/fuzz/artifacts/<target>/ and the run's output
# in build-fuzz/fuzz/<target>.log.
#   FUZZ_TARGETS    targets to run (default: all five)
#   FUZZ_BUILD_DIR  build directory (default: <tree>/build-fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-fuzz_reply_classifier fuzz_request_body fuzz_wallet_path fuzz_log_reader fuzz_standin_request}

"$root/scripts/install-deps.sh"
start=$(date +%s)
cd "$root"
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --preset fuzz -B "$build" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
echo "=== fuzz build: $(( $(date +%s) - start )) s ==="

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in $targets; do
  corpus="$work/$target"
  artifacts="$build/fuzz/artifacts/$target"
  log="$build/fuzz/$target.log"
  mkdir -p "$corpus" "$artifacts"
  cp "$root/fuzz/corpus/$target/"* "$corpus/"
  began=$(date +%s)
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: ok, ${runs:-?} inputs in $(( $(date +%s) - began )) s"
  else
    echo "$target: FAILED after $(( $(date +%s) - began )) s (output: $log, input: $artifacts/)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
