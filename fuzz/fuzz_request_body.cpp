// build_request_body on any method text and a params list built from the
// input: texts of any bytes (invalid UTF-8 included), integers, finite
// floats, booleans, null, and lists and objects of these.
//
// Checks: every byte of the body is printable ASCII; it parses back with the
// same member order, method and params, where every byte that is not part of
// a valid UTF-8 character reads as U+FFFD; writing the parsed body again gives
// the same bytes (one canonical form) unless two object keys read back alike.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpc/rpc.h"
#include "rpc/wire.h"

namespace {

bool KEYS_MERGED = false;

void _require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_request_body: %s\n", what);
    std::abort();
  }
}

// Length of the valid UTF-8 character at text[i], or 0: checked against the
// bit patterns and code point ranges of each length.
size_t _character_length(const std::string& text, size_t i) {
  static constexpr unsigned char LEAD_MASK[] = {0, 0x80, 0xE0, 0xF0, 0xF8};
  static constexpr unsigned char LEAD_BITS[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  static constexpr char32_t LOWEST[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if ((lead & LEAD_MASK[n]) != LEAD_BITS[n]) continue;
    char32_t cp = lead & static_cast<unsigned char>(~LEAD_MASK[n]);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      ok = ok && (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (ok && cp >= LOWEST[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) return n;
    return 0;
  }
  return 0;
}

// The text as the body should carry it: each byte outside a valid character
// becomes U+FFFD.
std::string _expected_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = _character_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// The value as it should read back: texts as _expected_text gives them, and
// object keys that read back alike merged as the parser merges them (the
// place of the first, the value of the last).
ojson _expected_value(const ojson& sent) {
  if (sent.is_string()) return _expected_text(sent.get<std::string>());
  if (sent.is_array()) {
    ojson expected = ojson::array();
    for (const ojson& element : sent) expected.push_back(_expected_value(element));
    return expected;
  }
  if (sent.is_object()) {
    ojson expected = ojson::object();
    for (const auto& [key, member] : sent.items()) expected[_expected_text(key)] = _expected_value(member);
    KEYS_MERGED = KEYS_MERGED || expected.size() != sent.size();
    return expected;
  }
  return sent;
}

// One fuzzed value.
ojson _make_value(FuzzedDataProvider& input, int depth) {
  switch (input.ConsumeIntegralInRange(0, depth < 2 ? 8 : 6)) {
    case 0:
    case 1:
      return input.ConsumeRandomLengthString(64);
    case 2:
      return input.ConsumeIntegral<int64_t>();
    case 3:
      return input.ConsumeIntegral<uint64_t>();
    case 4: {
      const double number = input.ConsumeFloatingPoint<double>();
      return std::isfinite(number) ? number : 0.5;
    }
    case 5:
      return input.ConsumeBool();
    case 6:
      return nullptr;
    case 7: {
      ojson list = ojson::array();
      for (int n = input.ConsumeIntegralInRange(0, 4); n > 0; --n) list.push_back(_make_value(input, depth + 1));
      return list;
    }
    default: {
      ojson object = ojson::object();
      for (int n = input.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        const std::string key = input.ConsumeRandomLengthString(16);
        object[key] = _make_value(input, depth + 1);
      }
      return object;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  KEYS_MERGED = false;
  const std::string method = input.ConsumeRandomLengthString(128);
  ojson params = ojson::array();
  while (input.remaining_bytes() > 0 && params.size() < 16) params.push_back(_make_value(input, 0));
  const ojson expected_params = _expected_value(params);

  const std::string body = build_request_body(method, params);
  for (const char c : body) _require(c >= 0x20 && c <= 0x7E, "every body byte is printable ASCII");

  ojson parsed;
  try {
    parsed = ojson::parse(body);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n%s\n", body.c_str(), e.what());
    _require(false, "the body parses");
  }
  _require(parsed.is_object() && parsed.size() == 4, "the body is an object of four members");
  auto member = parsed.begin();
  _require(member.key() == "method" && *member == _expected_text(method), "\"method\" first, the method's text");
  ++member;
  _require(member.key() == "params" && *member == expected_params, "\"params\" second, the same params");
  ++member;
  _require(member.key() == "jsonrpc" && *member == "2.0", "\"jsonrpc\": \"2.0\" third");
  ++member;
  _require(member.key() == "id" && *member == "orva-miner-tool-rpc-call", "the call's \"id\" last");
  // Keys that differ only in invalid bytes are written twice and read back as one.
  if (!KEYS_MERGED) _require(write_json_ascii(parsed) == body, "writing the parsed body again gives the same bytes");
  return 0;
}
