#!/usr/bin/env bash
# The tool under big inputs, as a user drives it: the real executable (the
# Release tree) with the stand-in node, under Xvfb and openbox; the log
# follower fills the pane with 15,000 lines of 4,000 characters, then each
# action below is typed with xdotool. For each action it prints the longest
# wait for input (kadrim-input-wait's longest round trip from the action's
# start until the window has answered within 50 ms three times in a row), the
# time until it has settled (the memory too has held still for 2 s), and the
# tool's resident memory after it and at its peak.
#   scripts/measure-big-inputs.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KADRIM_BENCH_BUILD_DIR:-$root/build-release}

if [ "${1:-}" != --inside ]; then
  command -v xclip >/dev/null || { apt-get update -qq && apt-get install -y -qq xclip >/dev/null; }
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$dir" kadrim-miner virezedad kadrim-input-wait >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside
fi

work=$(mktemp -d)
export HOME="$work/home"
mkdir -p "$HOME"
unset XDG_CONFIG_HOME QT_QPA_PLATFORM
export KADRIM_RPC_USER=measure KADRIM_RPC_PASS="$(head -c 12 /dev/urandom | base64)"
openbox >/dev/null 2>&1 &
wm=$!
probe=
cleanup() {
  [ -n "$probe" ] && kill "$probe" 2>/dev/null
  pkill -f -- "-datadir=$HOME/.verivore" 2>/dev/null || true
  pkill -f "xclip -selection clipboard" 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cd "$dir/resources"
"$dir/kadrim-miner" >"$work/out" 2>"$work/err" &
tool=$!
window=
for _ in $(seq 1 600); do
  window=$(xdotool search --onlyvisible --name "KADRIM MINER TOOL" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window never opened" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
xdotool windowactivate --sync "$window" 2>/dev/null || true
"$dir/bench/kadrim-input-wait" "$window" >"$work/waits" &
probe=$!

eval "$(xdotool getwindowgeometry --shell "$window")"  # WIDTH, HEIGHT
pane_x=$((WIDTH / 2))
pane_y=$((HEIGHT / 2))
focus_pane() { xdotool mousemove --window "$window" "$pane_x" "$pane_y" click 1; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$tool/status"; }
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$tool/status"; }

# Waits until the window has answered within 50 ms three times in a row since
# line `from` of the waits; prints the longest wait since then and the time taken.
settle() {
  local from=$1 started=$2 limit=${3:-300}
  while true; do
    local quick
    quick=$(tail -n +"$((from + 1))" "$work/waits" | tail -n 3 | awk '$2 < 50 {n++} END {print n + 0}')
    [ "$quick" -ge 3 ] && break
    [ $(($(date +%s) - started)) -ge "$limit" ] && break
    sleep 0.2
  done
  # And until the memory holds still: the follower's lines come in slices.
  # The follower looks at the file once a second: still for 2 s.
  local before after still=0
  after=$(rss_kb)
  while [ "$still" -lt 4 ]; do
    before=$after
    sleep 0.5
    after=$(rss_kb)
    if [ $((after - before)) -lt 2048 ] && [ $((before - after)) -lt 2048 ]; then
      still=$((still + 1))
    else
      still=0
    fi
    [ $(($(date +%s) - started)) -ge "$limit" ] && break
  done
  local longest
  longest=$(tail -n +"$((from + 1))" "$work/waits" | awk 'BEGIN {m = 0} $2 > m {m = $2} END {printf "%.2f", m / 1000}')
  echo "$longest $(($(date +%s) - started))"
}

# Runs an action (a shell command) and prints its row.
measure() {
  local what=$1 action=$2
  echo 5 >"/proc/$tool/clear_refs"  # the peak counts from here
  local from started
  from=$(wc -l <"$work/waits")
  started=$(date +%s)
  eval "$action"
  read -r longest took < <(settle "$from" "$started")
  printf '| %s | %s s | %s s | %d MB | %d MB |\n' "$what" "$longest" "$took" $(($(rss_kb) / 1024)) $(($(peak_kb) / 1024))
}

# The follower starts from the log's end: start it, then write the lines.
# The follower's button is the bottom bar's last, at the window's bottom right.
# (The window is found once it shows: it is built hidden while the node starts.)
sleep 2
xdotool mousemove --window "$window" $((WIDTH - 100)) $((HEIGHT - 17)) click 1
sleep 3  # the follower opens the log and goes to its end
log="$HOME/.verivore/testnet3/debug.log"
[ -f "$log" ] || log=$(find "$HOME/.verivore" -name debug.log | head -n 1)
write_log() {
  python3 - "$log" <<'EOF'
import sys
with open(sys.argv[1], "a") as log:
    for i in range(15000):
        log.write(f"{i:06d} " + "x" * 3993 + "\n")
EOF
}
python3 - "$work/paste100" "$work/paste200" <<'EOF'
import sys
for path, lines in ((sys.argv[1], 1_000_000), (sys.argv[2], 2_000_000)):
    with open(path, "w") as out:
        for i in range(lines):
            out.write(f"{i:08d} " + "p" * 90 + "\n")
EOF
clip() { xclip -selection clipboard -i "$1"; }

echo "| Action | Longest wait for input | Settled after | RSS after | Peak RSS |"
echo "|---|---|---|---|---|"
measure "the follower takes 15,000 lines of 4,000 characters" write_log
measure "Ctrl+A on them" "focus_pane; xdotool key ctrl+a"
measure "Shift+Up ×10 with that selection" "xdotool key --delay 20 shift+Up shift+Up shift+Up shift+Up shift+Up shift+Up shift+Up shift+Up shift+Up shift+Up"
measure "Ctrl+End, paste 100 MB (1 M lines)" "clip '$work/paste100'; xdotool key ctrl+End ctrl+v"
measure "paste 200 MB (2 M lines)" "clip '$work/paste200'; xdotool key ctrl+v"
measure "Ctrl+A, Delete, Ctrl+V three times" "xdotool key --delay 50 ctrl+a Delete ctrl+v ctrl+a Delete ctrl+v ctrl+a Delete ctrl+v"
measure "Ctrl+Z ×6" "xdotool key --delay 50 ctrl+z ctrl+z ctrl+z ctrl+z ctrl+z ctrl+z"
kill "$probe" 2>/dev/null || true
probe=
# SIGTERM closes the tool as its window's close does, node included.
kill -TERM "$tool"
wait "$tool" || true
