#include "virezedad/chain.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <thread>

#include "virezedad/bech32.h"
#include "virezedad/header_bytes.h"
#include "virezedad/rpc_error.h"

namespace virezedad {
namespace {


constexpr std::uint32_t BLOCK_VERSION = 0x20000000;
constexpr std::int64_t GENESIS_TIME = 1765792800;  // 2025-12-15T10:00:00Z

struct _tip {
  std::int64_t height;
  std::string hash;
  std::int64_t time;
};

double _now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace


namespace {

block_header _header(const digest& prev, const digest& merkle_root, std::int64_t time, std::uint32_t bits) {
  block_header header{};
  put_le32(header.data(), BLOCK_VERSION);
  std::memcpy(header.data() + 4, prev.data(), 32);
  std::memcpy(header.data() + 36, merkle_root.data(), 32);
  put_le32(header.data() + 68, static_cast<std::uint32_t>(time));
  put_le32(header.data() + 72, bits);
  return header;
}

_tip _read_tip(chain& blocks) {
  sqlite_statement query(blocks.db, "SELECT height, hash, time FROM blocks ORDER BY height DESC LIMIT 1");
  if (!query.step()) throw std::runtime_error("The chain database has no blocks");
  return {query.column_int(0), query.column_text(1), query.column_int(2)};
}

// Seconds since address last found a block, while that is less than the cooldown. The caller
// holds blocks.mutex, so the answer holds until it lets go. Blocks of this run are timed on the
// steady clock; for an older block the wall clock in the table is all there is, and when it
// says the block is younger than the cooldown (or from the future: the clock went back, or ran
// ahead when it was found), the rest of the cooldown is counted from now on the steady clock,
// so the wait is never longer than the cooldown.
std::optional<double> _cooling_down(chain& blocks, const std::string& address, double cooldown_seconds) {
  if (cooldown_seconds <= 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  auto began = blocks.cooldown_began.find(address);
  if (began == blocks.cooldown_began.end()) {
    sqlite_statement query(blocks.db, "SELECT MAX(found_at) FROM blocks WHERE address = ?1");
    query.bind_text(1, address);
    if (!query.step() || query.column_is_null(0)) return std::nullopt;
    const double since = _now_seconds() - query.column_double(0);
    if (since >= cooldown_seconds) return std::nullopt;
    const std::chrono::duration<double> elapsed(std::max(0.0, since));
    began = blocks.cooldown_began
                .emplace(address, now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed))
                .first;
  }
  const double since = std::chrono::duration<double>(now - began->second).count();
  if (since >= cooldown_seconds) return std::nullopt;
  return since;
}

rpc_error _refused_turn(double since, double cooldown_seconds) {
  return rpc_error(RPC_MISC_ERROR, "PoF: la dirección minó un bloque hace " +
                                       std::to_string(static_cast<long long>(since)) + " s; espera " +
                                       std::to_string(static_cast<long long>(std::ceil(cooldown_seconds - since))) +
                                       " s");
}

}  // namespace

block_template make_block_template(chain& blocks, const std::string& address, std::uint32_t bits) {
  std::lock_guard lock(blocks.mutex);
  const _tip tip = _read_tip(blocks);
  block_template result{tip.height + 1, tip.hash, block_subsidy(tip.height + 1), {}};
  // The merkle root stands for the coinbase: it commits to the height, the payee and the reward,
  // and to an extra nonce that no other template of this chain shares, so two calls in the same
  // second never hash the same headers.
  const std::string coinbase = "virezedad coinbase height=" + std::to_string(result.height) + " address=" + address +
                               " reward=" + std::to_string(result.reward) +
                               " extranonce=" + std::to_string(blocks.extra_nonce.fetch_add(1));
  const auto now = static_cast<std::int64_t>(_now_seconds());
  result.header = _header(from_display_hex(tip.hash), double_sha256(coinbase.data(), coinbase.size()),
                          std::max(now, tip.time), bits);
  return result;
}


namespace {

struct _committed {
  std::optional<std::string> hash;  // the block's display hash, when it was appended
  std::optional<double> cooling;    // set when the address's cooldown refused it
};

// Appends the block unless the tip moved while we were hashing (then the work is stale) or the
// address found a block within the cooldown meanwhile: checked here, under the lock that
// appends, so neither a call's later blocks nor concurrent calls slip past the cooldown.
_committed _commit(chain& blocks, const debug_log& log, const block_template& block, const digest& hash,
                   const std::string& address, double work, double cooldown_seconds) {
  std::lock_guard lock(blocks.mutex);
  if (const auto since = _cooling_down(blocks, address, cooldown_seconds)) return {std::nullopt, since};
  if (_read_tip(blocks).hash != block.prev_hash) return {};
  const std::string display = display_hex(hash);
  const std::int64_t time = get_le32(block.header.data() + 68);
  sqlite_statement insert(blocks.db,
                          "INSERT INTO blocks(height, hash, header, time, work, address, reward, found_at) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bind_int(1, block.height)
      .bind_text(2, display)
      .bind_blob(3, block.header)
      .bind_int(4, time)
      .bind_double(5, work)
      .bind_text(6, address)
      .bind_int(7, block.reward)
      .bind_double(8, _now_seconds());
  insert.step();
  blocks.cooldown_began[address] = std::chrono::steady_clock::now();
  blocks.height = block.height;
  log.write("UpdateTip: new best=" + display + " height=" + std::to_string(block.height) +
            " version=0x20000000 tx=1 date='" + iso8601_utc(time) + "'");
  return {display, std::nullopt};
}

std::string _chainwork_hex(double work) {
  unsigned __int128 value = work >= 0x1p127 ? static_cast<unsigned __int128>(1) << 127
                                            : static_cast<unsigned __int128>(std::max(work, 0.0));
  std::string text(64, '0');
  for (int i = 63; i >= 0 && value; --i, value >>= 4) text[i] = "0123456789abcdef"[static_cast<int>(value & 15)];
  return text;
}

}  // namespace

namespace {

// Not secret, only unlikely to repeat: the system's entropy is enough, without seeding
// OpenSSL's generator at start.
std::uint64_t _random_u64() {
  std::random_device device;
  return static_cast<std::uint64_t>(device()) << 32 | device();
}

}  // namespace

chain::chain(const std::filesystem::path& file)
    : file(file),
      db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX),
      extra_nonce(_random_u64()) {
  sqlite_transaction transaction(db);
  db.exec(
      "CREATE TABLE IF NOT EXISTS blocks("
      " height INTEGER PRIMARY KEY, hash TEXT NOT NULL UNIQUE, header BLOB NOT NULL,"
      " time INTEGER NOT NULL, work REAL NOT NULL, address TEXT, reward INTEGER NOT NULL,"
      " found_at REAL NOT NULL);"
      "CREATE INDEX IF NOT EXISTS blocks_by_address ON blocks(address, found_at);");
  sqlite_statement count(db, "SELECT COUNT(*) FROM blocks");
  count.step();
  if (count.column_int(0) == 0) {
    static constexpr std::string_view MESSAGE = "virezedad stand-in genesis";
    const block_header header = _header(digest{}, double_sha256(MESSAGE.data(), MESSAGE.size()), GENESIS_TIME,
                                        compact_bits(DEFAULT_DIFFICULTY));
    sqlite_statement insert(db,
                            "INSERT INTO blocks(height, hash, header, time, work, address, reward, found_at) "
                            "VALUES(0, ?1, ?2, ?3, 1, NULL, 0, ?3)");
    insert.bind_text(1, display_hex(double_sha256(header.data(), header.size())))
        .bind_blob(2, header)
        .bind_int(3, GENESIS_TIME);
    insert.step();
  }
  transaction.commit();
  height = _read_tip(*this).height;
}

std::int64_t chain_height(const chain& blocks) { return blocks.height; }

std::int64_t block_subsidy(std::int64_t height) {
  const std::int64_t halvings = height / 210'000;
  return halvings >= 64 ? 0 : (50 * 100'000'000LL) >> halvings;
}

nlohmann::ordered_json blockchain_info(chain& blocks, const mining_settings& settings) {
  std::lock_guard lock(blocks.mutex);
  const _tip tip = _read_tip(blocks);
  std::vector<std::int64_t> times;
  sqlite_statement recent(blocks.db, "SELECT time FROM blocks ORDER BY height DESC LIMIT 11");
  while (recent.step()) times.push_back(recent.column_int(0));
  std::sort(times.begin(), times.end());
  sqlite_statement work(blocks.db, "SELECT SUM(work) FROM blocks");
  work.step();
  std::error_code ignored;
  const auto size = std::filesystem::file_size(blocks.file, ignored);
  return {
      {"chain", "test"},
      {"blocks", tip.height},
      {"headers", tip.height},
      {"bestblockhash", tip.hash},
      // Bitcoin's difficulty 1 means about 2^32 expected tries.
      {"difficulty", std::max(settings.difficulty, 1.0) / 4294967296.0},
      {"time", tip.time},
      {"mediantime", times[times.size() / 2]},
      {"verificationprogress", 1},
      {"initialblockdownload", false},
      {"chainwork", _chainwork_hex(work.column_double(0))},
      {"size_on_disk", size == static_cast<std::uintmax_t>(-1) ? 0 : size},
      {"pruned", false},
      {"warnings", ""},
  };
}

payments payments_to(chain& blocks, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return {};
  // A connection of its own, without the chain's mutex: a wallet of many addresses takes a
  // while, and the chain's other calls go on meanwhile (SQLite's file locks keep the one
  // statement consistent). The addresses go in as one JSON array, so it is one statement.
  sqlite_db db(blocks.file, SQLITE_OPEN_READWRITE);
  sqlite_statement query(db,
                         "SELECT COUNT(*), COALESCE(SUM(reward), 0) FROM blocks "
                         "WHERE address IN (SELECT value FROM json_each(?1))");
  query.bind_text(1, nlohmann::json(addresses).dump());
  query.step();
  return {query.column_int(0), query.column_int(1)};
}

std::vector<std::string> generate_to_address(chain& blocks, const debug_log& log, std::int64_t nblocks,
                                             const std::string& given_address, std::uint64_t max_tries,
                                             const mining_settings& settings, const std::atomic<bool>& stopping) {
  // Mixed case never decodes; either single case is the same address, stored and compared in
  // lower case, so the cooldown and the wallet's balance see one address.
  if (!decode_testnet_address(given_address)) throw rpc_error(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
  std::string address = given_address;
  for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  {
    std::lock_guard lock(blocks.mutex);
    if (const auto since = _cooling_down(blocks, address, settings.cooldown_seconds))
      throw _refused_turn(*since, settings.cooldown_seconds);
  }
  const std::uint32_t bits = compact_bits(settings.difficulty);
  std::vector<std::string> found;
  // One budget for the whole call: every try counts, also those lost to a stale tip.
  std::uint64_t tries_left = max_tries;
  while (static_cast<std::int64_t>(found.size()) < nblocks && !stopping) {
    block_template block = make_block_template(blocks, address, bits);
    const search_result search = search_nonces(block.header, tries_left, stopping);
    tries_left -= search.tries;
    if (!search.header) break;
    block.header = *search.header;
    _committed outcome;
    try {
      outcome = _commit(blocks, log, block, search.hash, address, std::max(settings.difficulty, 1.0),
                        settings.cooldown_seconds);
    } catch (const std::exception& e) {
      // A full disk or the like: the blocks already appended stay, so the caller learns of
      // them; with none, the call fails as a whole.
      if (found.empty()) throw;
      log.write(std::string("generatetoaddress: ended after ") + std::to_string(found.size()) +
                " block(s): " + e.what());
      break;
    }
    if (outcome.hash) found.push_back(*outcome.hash);
    else if (outcome.cooling) {
      // The address's turn is over: its blocks so far stand, or the call is refused as a whole.
      if (found.empty()) throw _refused_turn(*outcome.cooling, settings.cooldown_seconds);
      break;
    }
  }
  return found;
}

}  // namespace virezedad

