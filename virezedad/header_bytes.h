#pragma once
// The bytes of block headers and hashes, shared by the chain and the proof-of-work search.

// The one-shot SHA256() is deprecated in OpenSSL 3 but is all a single hash needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "virezedad/chain.h"

namespace virezedad {

inline digest double_sha256(const void* data, std::size_t size) {
  digest first, second;
  SHA256(static_cast<const unsigned char*>(data), size, first.data());
  SHA256(first.data(), first.size(), second.data());
  return second;
}

// Hashes are shown byte-reversed, as Bitcoin-style nodes do.
inline std::string display_hex(const digest& hash) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (auto byte = hash.rbegin(); byte != hash.rend(); ++byte) {
    text += HEX[*byte >> 4];
    text += HEX[*byte & 15];
  }
  return text;
}

inline digest from_display_hex(const std::string& text) {
  digest hash{};
  for (std::size_t i = 0; i < hash.size() && 2 * i + 1 < text.size(); ++i)
    hash[31 - i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return hash;
}

inline void put_le32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t get_le32(const std::uint8_t* in) {
  return in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace virezedad

#pragma GCC diagnostic pop
