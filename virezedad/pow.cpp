// Proof of work: the targets that difficulties and compact bits state, and the nonce search.
#include "virezedad/chain.h"

// The low-level SHA256_* API is deprecated in OpenSSL 3, but it is the one that lets us keep a
// midstate of the first 64 header bytes, which halves the work per nonce.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "virezedad/header_bytes.h"

namespace virezedad {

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
  const std::uint32_t base_time = get_le32(tail + 4);
  const std::uint32_t bits = get_le32(tail + 8);
  const std::uint64_t first_nonce = get_le32(tail + 12);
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
        put_le32(tail + 4, base_time + static_cast<std::uint32_t>(count >> 32));
      put_le32(tail + 12, static_cast<std::uint32_t>(count));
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

}  // namespace virezedad

#pragma GCC diagnostic pop
