// The stand-in's block chain: real double SHA-256 proof of work over 80-byte headers,
// persisted in SQLite so height, blocks and payments survive a restart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "virezedad/log.h"
#include "virezedad/sqlite.h"

namespace virezedad {

// Expected tries per block: 1,000,000 tries then find a block in half of the calls.
inline constexpr double DEFAULT_DIFFICULTY = 1e6 / std::numbers::ln2;
inline constexpr std::uint64_t DEFAULT_MAX_TRIES = 1'000'000;

using digest = std::array<std::uint8_t, 32>;
using block_header = std::array<std::uint8_t, 80>;

// The top 64 bits of the target for a chance of 1/difficulty per try (the rest of it all ones).
std::uint64_t pow_threshold(double difficulty);

// The compact "bits" a header states for difficulty: that target truncated to three bytes of
// mantissa, so a little below pow_threshold's. Difficulty 1 states 0xffff << 240, which all but
// one try in 65,536 meet.
std::uint32_t compact_bits(double difficulty);

// Whether hash (read as a little-endian 256-bit number) is at most the target bits state.
bool meets_target(const digest& hash, std::uint32_t bits);

struct search_result {
  std::uint64_t tries;                // every hash made, on every thread
  std::optional<block_header> header; // with the nonce (and time) that found the block
  digest hash;                        // its double SHA-256, when found
};

// The proof of work, on every core: from the header's own nonce on, nonces (and, past 2^32 of
// them, the time) are tried until a hash meets the target of the header's bits, max_tries are
// used or stopping turns true.
search_result search_nonces(const block_header& header, std::uint64_t max_tries, const std::atomic<bool>& stopping);

struct mining_settings {
  double difficulty = DEFAULT_DIFFICULTY;  // 1 (or less): every try finds a block
  double cooldown_seconds = 60;            // 0: no cooldown
};

struct chain {
  explicit chain(const std::filesystem::path& file);  // creates the file and the genesis block
  const std::filesystem::path file;
  std::mutex mutex;  // guards db; never held while hashing
  sqlite_db db;
  // Goes into every template's coinbase; starts at a random value so that a restarted node
  // does not repeat its templates either.
  std::atomic<std::uint64_t> extra_nonce;
  // The tip's height, set under mutex as each block is appended: getblockcount reads it
  // without the lock (which a miner may hold while SQLite syncs) and without the file.
  std::atomic<std::int64_t> height{0};
  // When each address's cooldown began, on the steady clock (guarded by mutex): the wall clock
  // the blocks table records may jump, and a cooldown must never last longer than itself.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> cooldown_began;
};

struct block_template {
  std::int64_t height;
  std::string prev_hash;
  std::int64_t reward;
  block_header header;  // nonce 0
};

// The next block on the tip paying address; no two templates of one chain share a header.
block_template make_block_template(chain& blocks, const std::string& address, std::uint32_t bits);

std::int64_t chain_height(const chain& blocks);  // takes no lock and reads no file
nlohmann::ordered_json blockchain_info(chain& blocks, const mining_settings& settings);

// 50 coins in satoshis, halving every 210,000 blocks.
std::int64_t block_subsidy(std::int64_t height);

struct payments {
  std::int64_t blocks = 0;
  std::int64_t satoshis = 0;
};
// Blocks paying any of addresses and their rewards; takes no lock of the chain's own.
payments payments_to(chain& blocks, const std::vector<std::string>& addresses);

// Mines up to nblocks blocks paying address (in its canonical lower case: a bech32 address and
// its upper-case form are one address) with at most max_tries tries for the whole call,
// and stops when they are spent, when stopping turns true or when the address's cooldown
// begins (at its first block, unless the cooldown is 0). Returns the display hashes of the
// blocks found. Throws rpc_error -5 for an address that is not testnet bech32 v0 and -1
// "PoF: ..." while the address's last block is younger than the cooldown, also when another
// call found one for it while this one was hashing.
std::vector<std::string> generate_to_address(chain& blocks, const debug_log& log, std::int64_t nblocks,
                                             const std::string& address, std::uint64_t max_tries,
                                             const mining_settings& settings, const std::atomic<bool>& stopping);

}  // namespace virezedad
