#pragma once
// Creating and loading wallets, the wallet chooser, and the active wallet.
#include <optional>
#include <string>
#include <vector>

// The active wallet: a name, or none before the first load. Guarded, since
// the mining worker reads it while the UI thread may replace it.
std::optional<std::string> ACTIVE_GUI_WALLET();
void set_active_gui_wallet(std::optional<std::string> wallet_name);
// The active wallet's name when there is one that is not empty.
std::optional<std::string> active_wallet_name();

void create_wallet();
void load_wallet();
void select_wallet_dialog(const std::vector<std::string>& available_wallets);
void _perform_wallet_load(const std::string& wallet_name);
