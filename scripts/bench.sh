#!/usr/bin/env bash
# Builds the Release tree (build-release) and runs the benchmark, which prints
# one table: each figure of the tool beside a floor measured in the same run.
#   scripts/bench.sh [kadrim-bench options]   e.g. --idle-seconds 60
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KADRIM_BENCH_BUILD_DIR:-$root/build-release}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$dir" kadrim-bench virezedad >&2
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
exec "$dir/bench/kadrim-bench" "$@"
