// BIP-173 bech32 and the testnet segwit v0 addresses ("tb1q...") the stand-in hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virezedad {

struct bech32_parts {
  std::string hrp;
  std::vector<std::uint8_t> data;  // 5-bit groups, checksum removed
};

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);
// nullopt for bad characters, mixed case, bad length or a checksum that does not verify.
std::optional<bech32_parts> bech32_decode(std::string_view text);

// Witness version 0 with a 20- or 32-byte program, human-readable part "tb".
std::string encode_testnet_address(std::span<const std::uint8_t> program);
std::optional<std::vector<std::uint8_t>> decode_testnet_address(std::string_view address);

}  // namespace virezedad
