#!/usr/bin/env bash
# Builds the Release tree (build-release) and runs the benchmark under Xvfb
# with the real X platform; it prints one table: each figure of the tool beside
# what it is compared with, measured in the same run. With --runs N it prints
# each run's table, then each figure's min / median / max over the runs.
#   scripts/bench.sh [kadrim-bench options]   e.g. --runs 3, --idle-seconds 60
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KADRIM_BENCH_BUILD_DIR:-$root/build-release}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$dir" kadrim-bench kadrim-bench-minimal kadrim-miner virezedad >&2
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$dir/bench/kadrim-bench" "$@"
