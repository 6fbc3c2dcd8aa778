#!/usr/bin/env bash
# An install to a prefix of one's own runs from there: the tool found through
# the prefix's bin/ starts its installed stand-in node and closes with status 0.
#   install_e2e.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

prefix="$scratch/prefix dir"
cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -p "$scratch/elsewhere"
"$here/run_under_xvfb.sh" "$here/startup_e2e.sh" "$prefix/bin/kadrim-miner" "$prefix/lib/kadrim-miner" "$scratch/elsewhere"
echo "install: ok"
