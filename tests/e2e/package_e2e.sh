#!/usr/bin/env bash
# The .deb: builds, passes desktop-file-validate and lintian (errors), and the
# tool installed from it into a scratch root starts from another working
# directory with its packaged stand-in node and closes with status 0.
#   package_e2e.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/kadrim-miner_*.deb)
dpkg-deb --field "$deb" Package Depends
# libcurl is loaded at run time, not linked: the package must still bring it.
dpkg-deb --field "$deb" Depends | grep -q 'libcurl4' || { echo "the package does not depend on libcurl4" >&2; exit 1; }
dpkg -x "$deb" "$scratch/root"
desktop-file-validate "$scratch/root/usr/share/applications/kadrim-miner.desktop"
errors=$(lintian "$deb" 2>/dev/null | grep '^E:' || true)
if [ -n "$errors" ]; then
  echo "lintian errors:" >&2
  echo "$errors" >&2
  exit 1
fi
package="$scratch/root/usr/lib/kadrim-miner"
for f in kadrim-miner kadrim-miner.package bin/virezedad adds/logo.png; do
  [ -e "$package/$f" ] || { echo "missing in the package: $f" >&2; exit 1; }
done
mkdir -p "$scratch/elsewhere"
"$here/run_under_xvfb.sh" "$here/startup_e2e.sh" "$scratch/root/usr/bin/kadrim-miner" "$package" "$scratch/elsewhere"
echo "package: ok"
