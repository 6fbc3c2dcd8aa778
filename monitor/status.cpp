#include "monitor/status.h"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "rpc/rpc.h"
#include "ui/pane/pane_limits.h"
#include "ui/shown_text.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

namespace {

// How much of a value from the node the report writes, in characters: a
// value that fills more than one of the pane's lines is cut, with "…". A
// value of megabytes would hold the window for seconds while the pane took
// it, and says nothing more than its start.
constexpr long REPORT_VALUE_LIMIT = PANE_LINE_LIMIT;

// The value as the report writes it.
std::string _shown(const std::string& value) { return bounded_text(value, REPORT_VALUE_LIMIT); }

ojson _or_default(std::optional<ojson> answer, ojson fallback) {
  if (!answer || is_empty_value(*answer)) return fallback;
  return std::move(*answer);
}

// A member shown in the report, or "?" when the node left it out.
std::string _member_text(const ojson& object, const char* member) {
  if (!object.is_object() || !object.contains(member)) return "?";
  return value_text(object[member]);
}

double _balance(const ojson& wallet_info) {
  if (!wallet_info.is_object() || !wallet_info.contains("balance")) return 0.0;
  const ojson& balance = wallet_info["balance"];
  if (!balance.is_number()) {
    throw std::runtime_error("Respuesta inesperada de getwalletinfo: 'balance' no es un número: " +
                             value_text(balance));
  }
  return balance.get<double>();
}

std::string _joined_names(const ojson& loaded) {
  if (loaded.empty()) return "Ninguna";
  if (!loaded.is_array()) return value_text(loaded);
  // Past what the report writes, the names left are not joined at all: a
  // character takes at most four bytes.
  const size_t enough = static_cast<size_t>(REPORT_VALUE_LIMIT) * 4 + 64;
  std::string joined;
  bool first = true;
  for (const ojson& name : loaded) {
    if (joined.size() > enough) break;
    if (!first) joined += ", ";
    joined += value_text(name);
    first = false;
  }
  return joined;
}

}  // namespace

std::string format_balance(double coins) {
  // std::to_chars never consults the locale: no grouping, always a point.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, coins, std::chars_format::fixed, 8);
  if (error != std::errc()) throw std::runtime_error("No se pudo formatear el balance");
  return std::string(buffer, end);
}

void get_info(LogPane* log_widget) {
  // Every call is made, and every value checked, before the first line: a
  // failure leaves the pane as it was, and the block is written in one go so
  // that lines posted by workers never land inside it.
  ojson chain_info = _or_default(call_rpc("getblockchaininfo"), ojson::object());
  ojson peers = _or_default(call_rpc("getconnectioncount"), 0);
  ojson loaded = _or_default(call_rpc("listwallets"), ojson::array());
  std::optional<std::string> wallet_name = active_wallet_name();
  std::optional<std::string> balance;
  if (wallet_name) {
    ojson wallet_info = _or_default(call_rpc("getwalletinfo", ojson::array(), *wallet_name), ojson::object());
    balance = format_balance(_balance(wallet_info));
  }

  std::vector<std::string> lines;
  lines.push_back("\n--- NODE & WALLET INFO ---\n");
  lines.push_back("🔗 Network: " + _shown(_member_text(chain_info, "chain")) + "\n");
  lines.push_back("🧱 Block Height: " + _shown(_member_text(chain_info, "blocks")) + "\n");
  lines.push_back("🤝 Peers: " + _shown(value_text(peers)) + "\n");
  lines.push_back("\n--- WALLET STATUS ---\n");
  if (wallet_name) {
    const std::string name = _shown(*wallet_name);
    lines.push_back("✅ Wallet ACTIVA (GUI): " + name + "\n");
    lines.push_back("💰 Balance de " + name + ": " + *balance + " ORVA\n");
  } else {
    lines.push_back("❌ Wallet ACTIVA (GUI): Ninguna seleccionada.\n");
  }
  lines.push_back("📂 Wallets Cargadas (Core): " + _shown(_joined_names(loaded)) + "\n");

  for (std::string& line : lines) append_log_no_scroll(log_widget, std::move(line));
  append_log(log_widget, "--------------------------\n\n");
}
