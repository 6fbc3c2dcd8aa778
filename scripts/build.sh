#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [normal|address|thread]   (build dirs: build, build-asan, build-tsan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-normal}
case "$flavour" in
  normal)  dir="$root/build";      extra=() ;;
  address) dir="$root/build-asan"; extra=(-DCMAKE_CXX_COMPILER=clang++-14 -DKADRIM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug) ;;
  thread)  dir="$root/build-tsan"; extra=(-DCMAKE_CXX_COMPILER=clang++-14 -DKADRIM_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
ninja -C "$dir" >&2
echo "$dir"
