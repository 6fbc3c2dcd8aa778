// Wallets on disk under <network dir>/wallets/, one SQLite file each, and the loaded list.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace virezedad {

struct wallet_store {
  // Creates dir; recovers what a crash left in it (journals rolled back, half-built wallets removed).
  explicit wallet_store(std::filesystem::path dir);
  const std::filesystem::path dir;
  std::mutex mutex;                 // guards loaded and wallet creation
  std::vector<std::string> loaded;  // load order; forgotten when the node stops
};

// Throws rpc_error -8 "Invalid wallet name" for a name that could leave the wallets folder.
void check_wallet_name(const std::string& name);

// The folder of a wallet. Names are user text of any length, so the folder is named by a hash
// of the name and the exact name lives inside the wallet file.
std::filesystem::path wallet_directory(const wallet_store& wallets, const std::string& name);

std::vector<std::string> list_wallet_dir(wallet_store& wallets);  // sorted by name
void create_wallet(wallet_store& wallets, const std::string& name);  // creates and loads; -4 when on disk
void load_wallet(wallet_store& wallets, const std::string& name);    // -18 not on disk, -35 loaded
std::vector<std::string> loaded_wallets(wallet_store& wallets);
bool wallet_is_loaded(wallet_store& wallets, const std::string& name);

std::string new_address(wallet_store& wallets, const std::string& name);
std::vector<std::string> wallet_addresses(wallet_store& wallets, const std::string& name);

}  // namespace virezedad
