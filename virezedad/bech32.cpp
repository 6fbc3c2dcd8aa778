/*
 * Turns byte programs into checksummed bech32 text and back, keeping no state between calls.
 * Encoding regroups the bytes into 5-bit values behind a version 0 and appends six checksum
 * characters. Decoding undoes these steps in reverse order and gives nullopt at the first rule
 * broken. Both directions run the same expanded prefix through one checksum function, so a changed
 * prefix breaks the checksum too.
 */
#include "virezedad/bech32.h"

#include <cctype>

namespace virezedad {
namespace {

constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view TESTNET_HRP = "tb";

std::uint32_t _polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t GENERATOR[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t check = 1;
  for (const std::uint8_t value : values) {
    // check holds 30 bits: the five about to be shifted out each select one generator to fold back
    // in.
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) check ^= GENERATOR[i];
  }
  return check;
}

std::vector<std::uint8_t> _hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> result;
  for (const char c : hrp) result.push_back(static_cast<std::uint8_t>(c) >> 5);
  result.push_back(0);
  for (const char c : hrp) result.push_back(static_cast<std::uint8_t>(c) & 31);
  return result;
}

// Regroups a bit stream, first bit highest. With pad, 32 bytes (256 bits) give 51 groups and one
// spare bit, zero-filled into a 52nd. Without pad, those 52 groups (260 bits) give 32 bytes, and
// the 4 bits left must be fewer than a whole group and all zero.
std::optional<std::vector<std::uint8_t>> _convert_bits(std::span<const std::uint8_t> in, int from, int to, bool pad) {
  std::vector<std::uint8_t> out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  const std::uint32_t max_value = (1u << to) - 1;
  for (const std::uint8_t value : in) {
    if (value >> from) return std::nullopt;
    // Never cleared: at most 12 bits are pending here, so older ones may fall off the top.
    accumulator = (accumulator << from) | value;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back((accumulator >> bits) & max_value);
    }
  }
  if (pad) {
    if (bits) out.push_back((accumulator << (to - bits)) & max_value);
  } else if (bits >= from || ((accumulator << (to - bits)) & max_value)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> values = _hrp_expand(hrp);
  values.insert(values.end(), data.begin(), data.end());
  // Six zeros hold the checksum's place; the final XOR with 1 makes the finished text's polymod
  // come out as 1, which decoding tests for.
  values.resize(values.size() + 6, 0);
  const std::uint32_t checksum = _polymod(values) ^ 1;
  std::string result(hrp);
  result += '1';
  for (const std::uint8_t value : data) result += CHARSET[value];
  for (int i = 0; i < 6; ++i) result += CHARSET[(checksum >> (5 * (5 - i))) & 31];
  return result;
}

std::optional<bech32_parts> bech32_decode(std::string_view text) {
  bool lower = false, upper = false;
  for (const char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    lower |= (c >= 'a' && c <= 'z');
    upper |= (c >= 'A' && c <= 'Z');
  }
  if ((lower && upper) || text.size() > 90) return std::nullopt;
  // The last '1' separates, since a prefix may contain '1' but CHARSET does not.
  const auto separator = text.rfind('1');
  if (separator == std::string_view::npos || separator == 0 || separator + 7 > text.size()) return std::nullopt;
  bech32_parts parts;
  for (const char c : text.substr(0, separator)) parts.hrp += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char c : text.substr(separator + 1)) {
    const auto value = CHARSET.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (value == std::string_view::npos) return std::nullopt;
    parts.data.push_back(static_cast<std::uint8_t>(value));
  }
  std::vector<std::uint8_t> values = _hrp_expand(parts.hrp);
  values.insert(values.end(), parts.data.begin(), parts.data.end());
  if (_polymod(values) != 1) return std::nullopt;
  // Cannot underflow: the separator test left at least six characters.
  parts.data.resize(parts.data.size() - 6);
  return parts;
}

std::string encode_testnet_address(std::span<const std::uint8_t> program) {
  std::vector<std::uint8_t> data{0};
  // Always has a value: no byte exceeds 8 bits, and padding refuses nothing.
  const auto groups = _convert_bits(program, 8, 5, true);
  data.insert(data.end(), groups->begin(), groups->end());
  return bech32_encode(TESTNET_HRP, data);
}

std::optional<std::vector<std::uint8_t>> decode_testnet_address(std::string_view address) {
  const auto parts = bech32_decode(address);
  if (!parts || parts->hrp != TESTNET_HRP || parts->data.empty() || parts->data[0] != 0) return std::nullopt;
  auto program = _convert_bits(std::span(parts->data).subspan(1), 5, 8, false);
  if (!program || (program->size() != 20 && program->size() != 32)) return std::nullopt;
  return program;
}

}  // namespace virezedad
