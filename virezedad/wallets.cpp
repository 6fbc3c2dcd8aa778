#include "virezedad/wallets.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <chrono>
#include <sqlite3.h>

#include "virezedad/bech32.h"
#include "virezedad/rpc_error.h"
#include "virezedad/sqlite.h"

namespace virezedad {
namespace {

constexpr const char* WALLET_FILE = "wallet.dat";

std::filesystem::path _wallet_file(const wallet_store& wallets, const std::string& name) {
  return wallet_directory(wallets, name) / WALLET_FILE;
}

// Always read-write: a crash during a write leaves a hot journal beside the file, and only a
// read-write connection rolls it back on its first read (a read-only one fails instead).
std::string _stored_name(const std::filesystem::path& file) {
  sqlite_db db(file, SQLITE_OPEN_READWRITE);
  sqlite_statement query(db, "SELECT value FROM meta WHERE key = ?1");
  query.bind_text(1, "name");
  if (!query.step()) throw std::runtime_error("Wallet file " + file.string() + " has no name");
  return query.column_text(0);
}

// What a crash can leave in a wallet's folder: a wallet half built under its temporary name
// (never acknowledged, so it goes), a journal of the wallet (rolled back by reading it), or a
// journal whose wallet is gone (removed, so no later file of that name ever plays it back).
void _recover_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    std::filesystem::remove(folder / (std::string(WALLET_FILE) + ".new" + suffix), ignored);
  const auto file = folder / WALLET_FILE;
  if (!std::filesystem::exists(file)) {
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      std::filesystem::remove(folder / (std::string(WALLET_FILE) + suffix), ignored);
    return;
  }
  try {
    _stored_name(file);
  } catch (const std::exception&) {
    // Left as it is: listwalletdir skips it and loadwallet says why.
  }
}

// A rename is durable only once the folder that holds it is synced, as SQLite syncs the folder
// after it deletes a journal.
void _sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot open " + folder.string() + ": " + std::strerror(errno));
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!synced) throw std::runtime_error("Cannot sync " + folder.string() + ": " + std::strerror(error));
}

}  // namespace

wallet_store::wallet_store(std::filesystem::path dir) : dir(std::move(dir)) {
  std::filesystem::create_directories(this->dir);
  // Recovery deletes files: a folder that is a link may lead out of the data directory, to
  // files that are not ours, so it is left alone.
  for (const auto& entry : std::filesystem::directory_iterator(this->dir))
    if (!entry.is_symlink() && entry.is_directory()) _recover_folder(entry.path());
}

void check_wallet_name(const std::string& name) {
  const bool leaves_folder = name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
  if (leaves_folder) throw rpc_error(RPC_INVALID_PARAMETER, "Invalid wallet name");
}

std::filesystem::path wallet_directory(const wallet_store& wallets, const std::string& name) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash;
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), hash.data());
  std::string folder = "w";
  for (const unsigned char byte : hash) {
    folder += "0123456789abcdef"[byte >> 4];
    folder += "0123456789abcdef"[byte & 15];
  }
  return wallets.dir / folder;
}

std::vector<std::string> list_wallet_dir(wallet_store& wallets) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(wallets.dir)) {
    const auto file = entry.path() / WALLET_FILE;
    if (!entry.is_directory() || !std::filesystem::exists(file)) continue;
    try {
      names.push_back(_stored_name(file));
    } catch (const std::exception&) {
      // An unreadable wallet is not listed, as a node skips files it cannot verify.
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void create_wallet(wallet_store& wallets, const std::string& name) {
  check_wallet_name(name);
  std::lock_guard lock(wallets.mutex);
  const auto folder = wallet_directory(wallets, name);
  const auto file = folder / WALLET_FILE;
  if (std::filesystem::exists(file))
    throw rpc_error(RPC_WALLET_ERROR, "Wallet file verification failed. Failed to create database path '" +
                                          folder.string() + "'. Database already exists.");
  const bool new_folder = std::filesystem::create_directories(folder);
  // Built under a temporary name and renamed into place, so a crash leaves either no wallet
  // or a whole one.
  const auto building = folder / "wallet.dat.new";
  std::filesystem::remove(building);
  {
    sqlite_db db(building, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite_transaction transaction(db);
    db.exec(
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE addresses(address TEXT PRIMARY KEY, created REAL NOT NULL);");
    sqlite_statement insert(db, "INSERT INTO meta(key, value) VALUES(?1, ?2), (?3, ?4)");
    insert.bind_text(1, "name").bind_text(2, name).bind_text(3, "walletversion").bind_text(4, "169900");
    insert.step();
    transaction.commit();
  }
  std::filesystem::rename(building, file);
  _sync_folder(folder);
  if (new_folder) _sync_folder(wallets.dir);
  wallets.loaded.push_back(name);
}

void load_wallet(wallet_store& wallets, const std::string& name) {
  check_wallet_name(name);
  std::lock_guard lock(wallets.mutex);
  const auto folder = wallet_directory(wallets, name);
  if (!std::filesystem::exists(folder / WALLET_FILE))
    throw rpc_error(RPC_WALLET_NOT_FOUND, "Wallet file verification failed. Failed to load database path '" +
                                              folder.string() + "'. Path does not exist.");
  if (std::find(wallets.loaded.begin(), wallets.loaded.end(), name) != wallets.loaded.end())
    throw rpc_error(RPC_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded.");
  try {
    if (_stored_name(folder / WALLET_FILE) != name) throw std::runtime_error("it belongs to another name");
  } catch (const std::exception& e) {
    throw rpc_error(RPC_WALLET_ERROR, "Wallet file verification failed. " + std::string(e.what()));
  }
  wallets.loaded.push_back(name);
}

std::vector<std::string> loaded_wallets(wallet_store& wallets) {
  std::lock_guard lock(wallets.mutex);
  return wallets.loaded;
}

bool wallet_is_loaded(wallet_store& wallets, const std::string& name) {
  std::lock_guard lock(wallets.mutex);
  return std::find(wallets.loaded.begin(), wallets.loaded.end(), name) != wallets.loaded.end();
}

std::string new_address(wallet_store& wallets, const std::string& name) {
  std::array<unsigned char, 20> program;
  if (RAND_bytes(program.data(), program.size()) != 1) throw std::runtime_error("No random bytes for a new address");
  const std::string address = encode_testnet_address(program);
  sqlite_db db(_wallet_file(wallets, name), SQLITE_OPEN_READWRITE);
  sqlite_statement insert(db, "INSERT INTO addresses(address, created) VALUES(?1, ?2)");
  insert.bind_text(1, address).bind_double(
      2, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  insert.step();
  return address;
}

std::vector<std::string> wallet_addresses(wallet_store& wallets, const std::string& name) {
  sqlite_db db(_wallet_file(wallets, name), SQLITE_OPEN_READWRITE);
  sqlite_statement query(db, "SELECT address FROM addresses ORDER BY created");
  std::vector<std::string> addresses;
  while (query.step()) addresses.push_back(query.column_text(0));
  return addresses;
}

}  // namespace virezedad
