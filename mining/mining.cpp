#include "mining/mining.h"

#include <QPushButton>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/durations.h"
#include "rpc/rpc.h"
#include "ui/dialogs.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

namespace {

constexpr int N_BLOCKS = 1;
constexpr int MAX_TRIES = 1000000;
constexpr std::size_t HASH_PREFIX_CHARS = 10;

// Both written by the UI thread only. A run is current while the flag is set
// and RUN_NUMBER still holds its number: clearing the flag ends it, and the
// next start moves the number on, so an ended run's worker that is still in a
// call or a wait can never see its run as current again.
std::atomic<bool> MINING_ACTIVE{false};
std::atomic<std::uint64_t> RUN_NUMBER{0};

// The detached worker of the latest run, for the record; never joined.
std::optional<std::thread::id> miner_thread;

bool _run_is_current(std::uint64_t run) { return MINING_ACTIVE.load() && RUN_NUMBER.load() == run; }

// The first `count` characters (UTF-8 code points) of a text, or all of it.
std::string _first_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::string _hash_prefix(const ojson& first) {
  std::string hash = first.is_string() ? first.get<std::string>() : value_text(first);
  return _first_chars(hash, HASH_PREFIX_CHARS);
}

std::string _outcome_line(const std::optional<ojson>& result) {
  if (result && result->is_array()) {
    if (result->empty()) return "🔄 Sin bloque encontrado/turno PoF. Esperando...\n";
    // The wallet named is the active one now, which may no longer be the
    // run's; the block still went to the run's address.
    std::optional<std::string> wallet = ACTIVE_GUI_WALLET();
    return "\n✅ ¡Bloque PoF minado! Hash: " + _hash_prefix(result->front()) +
           "... (Wallet: " + (wallet ? *wallet : std::string("None")) + ")\n";
  }
  return "❌ Fallo al minar. Respuesta negativa de PoF: " + value_text(result) + "\n";
}

bool _is_refusal(const std::string& failure_text) {
  return failure_text.find("RPC_MISC_ERROR") != std::string::npos ||
         failure_text.find("PoF:") != std::string::npos;
}

// One request and its outcome line; gives the wait that follows it.
Pause _mine_once(LogPane* log_widget, const std::string& address) {
  std::string failure_text;
  try {
    append_log(log_widget, "⏳ Solicitando minería PoF al nodo Core...\n");
    std::optional<ojson> result =
        call_rpc("generatetoaddress", ojson::array({N_BLOCKS, address, MAX_TRIES}));
    append_log(log_widget, _outcome_line(result));
    return Pause::mining_round;
  } catch (const std::exception& e) {
    failure_text = e.what();
  } catch (...) {
    failure_text = "Error desconocido";
  }
  if (_is_refusal(failure_text)) {
    append_log(log_widget, "⚠️ Rechazo PoF: " + failure_text + "\n");
    return Pause::mining_round;
  }
  append_log(log_widget, "[!] ERROR DE CONEXIÓN O INESPERADO: " + failure_text + "\n");
  return Pause::mining_failure;
}

// The run's mining address, or nothing after the line that ends the run early.
std::optional<std::string> _fetch_address(LogPane* log_widget, const std::string& wallet) {
  std::optional<ojson> result;
  std::string failure_text;
  try {
    result = call_rpc("getnewaddress", ojson::array(), wallet);
    if (result && result->is_string() && !result->get_ref<const std::string&>().empty()) {
      return result->get<std::string>();
    }
    append_log(log_widget, "[!] ERROR: No se pudo obtener la dirección de minería.\n");
    return std::nullopt;
  } catch (const std::exception& e) {
    failure_text = e.what();
  } catch (...) {
    failure_text = "Error desconocido";
  }
  append_log(log_widget, "[!!!] ERROR CRÍTICO: No se pudo conectar al Core RPC. " + failure_text + "\n");
  return std::nullopt;
}

}  // namespace

void start_mining(LogPane* log_widget, QPushButton* button_start, QPushButton* button_stop) {
  if (MINING_ACTIVE.load()) return;
  std::optional<std::string> wallet = active_wallet_name();
  if (!wallet) {
    show_error("Error de Minería", "Debes cargar o crear una wallet para minar.");
    return;
  }
  // The number moves on before the flag is set, so no worker of an earlier
  // run sees the flag together with its own number.
  const std::uint64_t run = RUN_NUMBER.load() + 1;
  RUN_NUMBER.store(run);
  MINING_ACTIVE.store(true);
  if (button_start != nullptr) button_start->setEnabled(false);
  if (button_stop != nullptr) button_stop->setEnabled(true);
  std::thread worker(mine_loop, log_widget, run);
  miner_thread = worker.get_id();
  worker.detach();
  // The worker's lines are queued for the UI thread and reach the pane only
  // after this handler returns, so this one comes first.
  append_log_no_scroll(log_widget, "🚀 Minado PoF iniciado para wallet: " + *wallet + "...\n");
}

void stop_mining(LogPane* log_widget, QPushButton* button_start, QPushButton* button_stop) {
  MINING_ACTIVE.store(false);
  if (button_start != nullptr) button_start->setEnabled(true);
  if (button_stop != nullptr) button_stop->setEnabled(false);
  append_log(log_widget, "⛔ Minado detenido.\n");
}

void mine_loop(LogPane* log_widget, std::uint64_t run) {
  try {
    std::optional<std::string> wallet = active_wallet_name();
    if (!wallet) {
      append_log(log_widget, "[!] ERROR: Ninguna wallet seleccionada. Carga una wallet para minar.\n");
      return;
    }
    std::optional<std::string> address = _fetch_address(log_widget, *wallet);
    if (!address) return;
    append_log(log_widget, "⛏️ Minando con dirección: " + *address + "\n");
    // A stop takes effect here only: a call or wait in progress runs to its end.
    while (_run_is_current(run)) sleep_for(_mine_once(log_widget, *address));
    append_log(log_widget, "⛔ Bucle de minería terminado.\n");
  } catch (const std::exception& e) {
    console_error("Fallo en el hilo de minería: " + console_escape(e.what()));
  } catch (...) {
    console_error("Fallo desconocido en el hilo de minería.");
  }
}

bool mining_active() { return MINING_ACTIVE.load(); }

void clear_mining_active() { MINING_ACTIVE.store(false); }
