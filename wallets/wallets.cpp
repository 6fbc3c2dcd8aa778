#include "wallets/wallets.h"

#include <mutex>

namespace {
std::mutex WALLET_MUTEX;
std::optional<std::string> ACTIVE;
}  // namespace

std::optional<std::string> ACTIVE_GUI_WALLET() {
  std::lock_guard lock(WALLET_MUTEX);
  return ACTIVE;
}

void set_active_gui_wallet(std::optional<std::string> wallet_name) {
  std::lock_guard lock(WALLET_MUTEX);
  ACTIVE = std::move(wallet_name);
}

std::optional<std::string> active_wallet_name() {
  auto name = ACTIVE_GUI_WALLET();
  if (name && name->empty()) return std::nullopt;
  return name;
}

void create_wallet() {}
void load_wallet() {}
void select_wallet_dialog(const std::vector<std::string>&) {}
void _perform_wallet_load(const std::string&) {}
