#!/usr/bin/env bash
# End to end: the real tool with the stand-in node, from start-up to a close
# request from the window manager. Run it under run_under_xvfb.sh.
#   startup_e2e.sh TOOL RESOURCE_DIR [WORKING_DIR]
# The tool runs from WORKING_DIR (default: RESOURCE_DIR); outside its package
# that directory is its resource base.
set -euo pipefail
tool=$1
resources=$2
workdir=${3:-$2}
work=$(mktemp -d)
export HOME="$work/home dir"
mkdir -p "$HOME"
unset XDG_CONFIG_HOME
export KADRIM_RPC_USER=e2e-user KADRIM_RPC_PASS=e2e-pass-123
unset QT_QPA_PLATFORM

cleanup() {
  pkill -f -- "-datadir=$HOME/.verivore" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; echo "--- stdout:" >&2; cat "$work/out" >&2 || true; echo "--- stderr:" >&2; cat "$work/err" >&2 || true; exit 1; }

cd "$workdir"
"$tool" >"$work/out" 2>"$work/err" &
tool_pid=$!

# Generous bounds: they only catch a hang, and a busy machine is slow.
for _ in $(seq 1 1200); do
  wmctrl -l 2>/dev/null | grep -q "KADRIM MINER TOOL" && break
  kill -0 $tool_pid 2>/dev/null || break
  sleep 0.1
done
wmctrl -l | grep -q "KADRIM MINER TOOL" || fail "the window never opened"
if [ -n "${KADRIM_E2E_SCREENSHOT:-}" ]; then
  sleep 0.5
  import -window root "$KADRIM_E2E_SCREENSHOT.full.png"
  geometry=$(xwininfo -name "KADRIM MINER TOOL" -frame 2>/dev/null | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width/{w=$2} /Height/{h=$2} END{print w"x"h"+"x"+"y}')
  /usr/bin/convert "$KADRIM_E2E_SCREENSHOT.full.png" -crop "$geometry" +repage "$KADRIM_E2E_SCREENSHOT"
  rm -f "$KADRIM_E2E_SCREENSHOT.full.png"
fi
wmctrl -c "KADRIM MINER TOOL"
status=0
wait $tool_pid || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"

data="$HOME/.verivore"
node="$resources/bin/virezedad"
expected_head="Iniciando herramienta de minería ORVA
→ Creando directorio: $data
[OK] Binario encontrado en ruta local (bin/): $node
📝 Archivo de configuración listo en $data/verivore.conf
🚀 Iniciando VIREZedad en modo demonio y testnet..."
expected_tail="[OK] Señal de inicio enviada a VIREZedad.

--- Verificación Final de Conexión RPC ---
🎉 ÉXITO: Conexión RPC establecida. Altura de bloque actual: 0

🛑 Iniciando secuencia de apagado limpia...
   ✅ Señal de parada enviada al nodo.
   ✅ Cerrando aplicación.
Aplicación cerrada."
out=$(cat "$work/out")
[ "$(head -n 5 <<<"$out")" = "$expected_head" ] || fail "start-up lines differ"
sed -n 6p <<<"$out" | grep -Eq '^\[OK\] Proceso VIREZedad iniciado en Linux \(PID: [0-9]+\)\.$' || fail "PID line differs"
[ "$(tail -n +7 <<<"$out")" = "$expected_tail" ] || fail "lines after the PID differ"
grep -q "e2e-pass-123" "$work/out" "$work/err" && fail "the password was printed"
[ "$(stat -c %a "$data/verivore.conf")" = 600 ] || fail "configuration file mode"

# The node stops after the stop request; nothing of it stays behind.
for _ in $(seq 1 600); do
  pgrep -f -- "-datadir=$HOME/.verivore" >/dev/null || break
  sleep 0.1
done
pgrep -f -- "-datadir=$HOME/.verivore" >/dev/null && fail "the node is still running"
echo "end-to-end start-up and close: ok"
