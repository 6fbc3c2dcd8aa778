#include "virezedad/chain.h"

// The low-level SHA256_* API is deprecated in OpenSSL 3, but it is the one that lets us keep a
// midstate of the first 64 header bytes, which halves the work per nonce.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <thread>

#include "virezedad/bech32.h"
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

digest _double_sha256(const void* data, std::size_t size) {
  digest first, second;
  SHA256(static_cast<const unsigned char*>(data), size, first.data());
  SHA256(first.data(), first.size(), second.data());
  return second;
}

// Hashes are shown byte-reversed, as Bitcoin-style nodes do.
std::string _display_hex(const digest& hash) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (auto byte = hash.rbegin(); byte != hash.rend(); ++byte) {
    text += HEX[*byte >> 4];
    text += HEX[*byte & 15];
  }
  return text;
}

digest _from_display_hex(const std::string& text) {
  digest hash{};
  for (std::size_t i = 0; i < hash.size() && 2 * i + 1 < text.size(); ++i)
    hash[31 - i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return hash;
}

void _put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t _get_le32(const std::uint8_t* in) {
  return in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

std::uint64_t pow_threshold(double difficulty) {
  constexpr double TWO_TO_64 = 18446744073709551616.0;
  if (!(difficulty > 1)) return UINT64_MAX;
  const double share = TWO_TO_64 / difficulty;
  if (share >= TWO_TO_64) return UINT64_MAX;
  return share < 1 ? 0 : static_cast<std::uint64_t>(share) - 1;
}

namespace {

std::uint64_t _hash_top64(const digest& hash) {
  std::uint64_t top = 0;
  for (int i = 31; i >= 24; --i) top = top << 8 | hash[i];
  return top;
}

// Compact "bits" of the 256-bit target whose top 64 bits are threshold and the rest ones.
std::uint32_t _compact_bits(std::uint64_t threshold) {
  std::array<std::uint8_t, 32> target;
  target.fill(0xff);
  for (int i = 0; i < 8; ++i) target[i] = static_cast<std::uint8_t>(threshold >> (56 - 8 * i));
  int first = 0;
  while (target[first] == 0) ++first;
  std::uint32_t size = 32 - first, mantissa = 0;
  for (int i = 0; i < 3; ++i) mantissa = mantissa << 8 | target[first + i];
  if (mantissa & 0x800000) {
    mantissa >>= 8;
    ++size;
  }
  return size << 24 | mantissa;
}

// The 256-bit target that compact bits state, little-endian as hashes are compared.
digest _target(std::uint32_t bits) {
  digest target{};
  const int size = static_cast<int>(bits >> 24);
  const std::uint32_t mantissa = bits & 0x7fffff;  // the sign bit makes a target of zero
  if (bits & 0x800000) return target;
  for (int i = 0; i < 3; ++i) {
    const int at = size - 3 + i;
    if (at >= 0 && at < 32) target[at] = static_cast<std::uint8_t>(mantissa >> (8 * i));
  }
  return target;
}

}  // namespace

bool meets_target(const digest& hash, std::uint32_t bits) {
  const digest target = _target(bits);
  for (int i = 31; i >= 0; --i)
    if (hash[i] != target[i]) return hash[i] < target[i];
  return true;
}

std::uint32_t compact_bits(double difficulty) { return _compact_bits(pow_threshold(difficulty)); }

namespace {

block_header _header(const digest& prev, const digest& merkle_root, std::int64_t time, std::uint32_t bits) {
  block_header header{};
  _put_le32(header.data(), BLOCK_VERSION);
  std::memcpy(header.data() + 4, prev.data(), 32);
  std::memcpy(header.data() + 36, merkle_root.data(), 32);
  _put_le32(header.data() + 68, static_cast<std::uint32_t>(time));
  _put_le32(header.data() + 72, bits);
  return header;
}

_tip _read_tip(chain& blocks) {
  sqlite_statement query(blocks.db, "SELECT height, hash, time FROM blocks ORDER BY height DESC LIMIT 1");
  if (!query.step()) throw std::runtime_error("The chain database has no blocks");
  return {query.column_int(0), query.column_text(1), query.column_int(2)};
}

// Seconds since address last found a block, while that is less than the cooldown. The caller
// holds blocks.mutex, so the answer holds until it lets go.
std::optional<double> _cooling_down(chain& blocks, const std::string& address, double cooldown_seconds) {
  if (cooldown_seconds <= 0) return std::nullopt;
  sqlite_statement query(blocks.db, "SELECT MAX(found_at) FROM blocks WHERE address = ?1");
  query.bind_text(1, address);
  if (!query.step() || query.column_is_null(0)) return std::nullopt;
  const double since = std::max(0.0, _now_seconds() - query.column_double(0));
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
  result.header = _header(_from_display_hex(tip.hash), _double_sha256(coinbase.data(), coinbase.size()),
                          std::max(now, tip.time), bits);
  return result;
}

namespace {

// Tries are handed out in batches of this many; stop and "found" are checked between batches.
constexpr std::uint64_t SEARCH_BATCH = 4096;

struct _hit {
  std::uint64_t index;
  std::uint8_t tail[16];
  digest hash;
};

// One thread's share: batches from next until the budget is spent, a block is found or the
// node stops. The first 64 header bytes are hashed once (midstate); each try hashes the
// 16-byte tail and then the 32-byte digest with the low-level calls, which skip the
// algorithm look-up that the one-shot SHA256() makes on every call in OpenSSL 3.
// Try i uses the header's own nonce plus i; past 2^32 the time moves on a second, which lies
// in the tail too, so the midstate holds.
std::uint64_t _search_share(const SHA256_CTX& midstate, const std::uint8_t* header_tail, std::uint64_t budget,
                            const std::atomic<bool>& stopping, std::atomic<std::uint64_t>& next,
                            std::atomic<bool>& found, std::mutex& hit_mutex, std::optional<_hit>& hit) {
  std::uint8_t tail[16];
  std::memcpy(tail, header_tail, sizeof tail);
  const std::uint32_t base_time = _get_le32(tail + 4);
  const std::uint32_t bits = _get_le32(tail + 8);
  const std::uint64_t first_nonce = _get_le32(tail + 12);
  // Hashes whose top 64 bits are below the target's top 64 bits meet it whatever the rest;
  // only a tie needs the whole comparison.
  const std::uint64_t target_top = _hash_top64(_target(bits));
  digest first, second;
  std::uint64_t tries = 0;
  while (!found.load(std::memory_order_relaxed) && !stopping.load(std::memory_order_relaxed)) {
    const std::uint64_t begin = next.fetch_add(SEARCH_BATCH, std::memory_order_relaxed);
    if (begin >= budget) break;
    const std::uint64_t end = std::min(budget, begin + SEARCH_BATCH);
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint64_t count = first_nonce + i;
      if (i == begin || static_cast<std::uint32_t>(count) == 0)
        _put_le32(tail + 4, base_time + static_cast<std::uint32_t>(count >> 32));
      _put_le32(tail + 12, static_cast<std::uint32_t>(count));
      SHA256_CTX context = midstate;
      SHA256_Update(&context, tail, sizeof tail);
      SHA256_Final(first.data(), &context);
      SHA256_Init(&context);
      SHA256_Update(&context, first.data(), first.size());
      SHA256_Final(second.data(), &context);
      ++tries;
      const std::uint64_t top = _hash_top64(second);
      if (top < target_top || (top == target_top && meets_target(second, bits))) {
        std::lock_guard lock(hit_mutex);
        // The lowest index wins, so the outcome does not depend on which thread ran ahead.
        if (!hit || i < hit->index) {
          hit.emplace(_hit{i, {}, second});
          std::memcpy(hit->tail, tail, sizeof tail);
        }
        found = true;
        break;
      }
    }
  }
  return tries;
}

}  // namespace

search_result search_nonces(const block_header& header, std::uint64_t max_tries, const std::atomic<bool>& stopping) {
  SHA256_CTX midstate;
  SHA256_Init(&midstate);
  SHA256_Update(&midstate, header.data(), 64);
  std::atomic<std::uint64_t> next{0}, tries{0};
  std::atomic<bool> found{false};
  std::mutex hit_mutex;
  std::optional<_hit> hit;
  const auto share = [&] {
    tries += _search_share(midstate, header.data() + 64, max_tries, stopping, next, found, hit_mutex, hit);
  };
  // A small budget is not worth a thread.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned helpers = max_tries <= SEARCH_BATCH ? 0 : cores - 1;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(share);
  share();
  for (std::thread& thread : threads) thread.join();

  search_result result{tries.load(), std::nullopt, {}};
  if (hit) {
    result.header = header;
    std::memcpy(result.header->data() + 64, hit->tail, sizeof hit->tail);
    result.hash = hit->hash;
  }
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
  const std::string display = _display_hex(hash);
  const std::int64_t time = _get_le32(block.header.data() + 68);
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
    const block_header header = _header(digest{}, _double_sha256(MESSAGE.data(), MESSAGE.size()), GENESIS_TIME,
                                        _compact_bits(pow_threshold(DEFAULT_DIFFICULTY)));
    sqlite_statement insert(db,
                            "INSERT INTO blocks(height, hash, header, time, work, address, reward, found_at) "
                            "VALUES(0, ?1, ?2, ?3, 1, NULL, 0, ?3)");
    insert.bind_text(1, _display_hex(_double_sha256(header.data(), header.size())))
        .bind_blob(2, header)
        .bind_int(3, GENESIS_TIME);
    insert.step();
  }
  transaction.commit();
}

std::int64_t chain_height(chain& blocks) {
  std::lock_guard lock(blocks.mutex);
  return _read_tip(blocks).height;
}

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
  std::lock_guard lock(blocks.mutex);
  payments total;
  for (const std::string& address : addresses) {
    sqlite_statement per_address(blocks.db,
                                 "SELECT COUNT(*), COALESCE(SUM(reward), 0) FROM blocks WHERE address = ?1");
    per_address.bind_text(1, address);
    per_address.step();
    total.blocks += per_address.column_int(0);
    total.satoshis += per_address.column_int(1);
  }
  return total;
}

std::vector<std::string> generate_to_address(chain& blocks, const debug_log& log, std::int64_t nblocks,
                                             const std::string& address, std::uint64_t max_tries,
                                             const mining_settings& settings, const std::atomic<bool>& stopping) {
  if (!decode_testnet_address(address)) throw rpc_error(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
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

#pragma GCC diagnostic pop
