#!/usr/bin/env bash
# Fails when a folder of the tool (its subfolders included) includes from a
# folder above it, or when the bottom layer reaches past the standard library.
# This list is the one statement of the layer order, bottom first; the README's
# Layout and the top CMakeLists.txt point here.
layers=(base ui rpc node wallets mining monitor app)
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
status=0
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
for folder in "${layers[@]}"; do
  own=${rank[$folder]}
  while IFS=: read -r file line text; do
    target=${text#\#include \"}
    target=${target%%/*}
    theirs=${rank[$target]:--1}
    if [ "$theirs" -gt "$own" ]; then
      echo "$file:$line: $folder/ includes $target/, a folder above it" >&2
      status=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.cpp' '^#include "[^/"]+/' "$root/$folder" 2>/dev/null \
           | sed "s#^$root/##")
done
# base/ is standard library only: no Qt, no curl, no JSON.
if grep -rnE --include='*.h' --include='*.cpp' '^#include <(Q|curl|nlohmann)' "$root/base" 2>/dev/null; then
  echo "base/ includes more than the standard library" >&2
  status=1
fi
# Inside the log pane no part includes another that includes it back (a part
# is a header with its source file), so its parts stay a stack: the model
# under the find field, the screen-reader adapter and the view.
pane="$root/ui/pane"
for file in "$pane"/*.h "$pane"/*.cpp; do
  [ -e "$file" ] || continue
  part=$(basename "${file%.*}")
  while read -r other; do
    [ "$other" = "$part" ] && continue
    if cat "$pane/$other.h" "$pane/$other.cpp" 2>/dev/null | grep -qE "^#include \"ui/pane/$part\.h\""; then
      echo "${file#"$root"/}: includes ui/pane/$other.h, whose part includes it back" >&2
      status=1
    fi
  done < <(sed -nE 's/^#include "ui\/pane\/([^"]+)\.h"/\1/p' "$file")
done
[ "$status" -eq 0 ] && echo "layers: every include points down"
exit "$status"
