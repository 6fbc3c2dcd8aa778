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

// The "Create Wallet" and "Load Wallet" commands (UI thread).
void create_wallet();
void load_wallet();

// Opens the wallet chooser on a non-empty disk listing and returns once it has
// been closed and any load it started has finished.
void select_wallet_dialog(const std::vector<std::string>& available_wallets);
// The chooser's "Cargar Wallet" action, on the chooser that is open.
void handle_selection();
// Makes the named wallet active, having the node load it when it is not loaded.
void _perform_wallet_load(const std::string& wallet_name);
