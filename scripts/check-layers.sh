#!/usr/bin/env bash
# Fails when a folder of the tool includes from a folder above it, or when the
# bottom layer reaches past the standard library. The order, bottom first:
layers=(base ui rpc node wallets mining monitor app)
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
status=0
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
for folder in "${layers[@]}"; do
  own=$(rank "$folder")
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$text")
    theirs=$(rank "$target")
    if [ "$theirs" -gt "$own" ]; then
      echo "$file:$line: $folder/ includes $target/, a folder above it" >&2
      status=1
    fi
  done < <(grep -nE '^#include "[^/"]+/' "$root/$folder"/*.h "$root/$folder"/*.cpp 2>/dev/null \
           | sed "s#^$root/##")
done
# base/ is standard library only: no Qt, no curl, no JSON.
if grep -nE '^#include <(Q|curl|nlohmann)' "$root"/base/*.h "$root"/base/*.cpp 2>/dev/null; then
  echo "base/ includes more than the standard library" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "layers: every include points down"
exit "$status"
