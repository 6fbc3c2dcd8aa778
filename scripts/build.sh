#!/usr/bin/env bash
# Configures and builds one flavour of the tree from its CMake preset
# (CMakePresets.json): normal, address, thread or fuzz, in build/, build-asan/,
# build-tsan/ and build-fuzz/. Prints the build directory as its last line.
#   scripts/build.sh [FLAVOUR] [TARGET ...]   (default: normal, every target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
shift || true
cd "$root"
# ccache, where installed, for a build directory's first configure (the cache keeps it).
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
configured=$(cmake --preset "$flavour") || { echo "$configured" >&2; exit 2; }
dir=$(sed -n 's/^-- Build files have been written to: //p' <<<"$configured")
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build --preset "$flavour" "${targets[@]}" >&2
echo "$dir"
