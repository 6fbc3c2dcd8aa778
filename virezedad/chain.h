// The stand-in's block chain: real double SHA-256 proof of work over 80-byte headers,
// persisted in SQLite so height, blocks and payments survive a restart.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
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

// A try finds a block when the top 64 bits of its double SHA-256 (read little-endian) are at
// most this: a chance of 1/difficulty.
std::uint64_t pow_threshold(double difficulty);

struct search_result {
  std::uint64_t tries;                // every hash made, on every thread
  std::optional<block_header> header; // with the nonce (and time) that found the block
  digest hash;                        // its double SHA-256, when found
};

// The proof of work, on every core: nonces (and, past 2^32 of them, the time) of header are
// tried until one meets threshold, max_tries are used or stopping turns true.
search_result search_nonces(const block_header& header, std::uint64_t max_tries, std::uint64_t threshold,
                            const std::atomic<bool>& stopping);

struct mining_settings {
  double difficulty = DEFAULT_DIFFICULTY;  // 1 (or less): every try finds a block
  double cooldown_seconds = 60;            // 0: no cooldown
};

struct chain {
  explicit chain(const std::filesystem::path& file);  // creates the file and the genesis block
  const std::filesystem::path file;
  std::mutex mutex;  // guards db; never held while hashing
  sqlite_db db;
};

std::int64_t chain_height(chain& blocks);
nlohmann::ordered_json blockchain_info(chain& blocks, const mining_settings& settings);

// 50 coins in satoshis, halving every 210,000 blocks.
std::int64_t block_subsidy(std::int64_t height);

struct payments {
  std::int64_t blocks = 0;
  std::int64_t satoshis = 0;
};
payments payments_to(chain& blocks, const std::vector<std::string>& addresses);

// Mines up to nblocks blocks paying address, at most max_tries nonces each, and stops at the
// first block not found in time (or when stopping turns true). Returns the display hashes of
// the blocks found. Throws rpc_error -5 for an address that is not testnet bech32 v0 and
// -1 "PoF: ..." while the address's last block is younger than the cooldown.
std::vector<std::string> generate_to_address(chain& blocks, const debug_log& log, std::int64_t nblocks,
                                             const std::string& address, std::uint64_t max_tries,
                                             const mining_settings& settings, const std::atomic<bool>& stopping);

}  // namespace virezedad
