// wallet_endpoint on any wallet name (the whole input).
//
// Checks: the endpoint is RPC_URL, "wallet/" and one segment made only of
// letters, digits, "-._~" and upper-case %XX escapes, so it never gains "/",
// "?", "#" or another segment; percent-decoding the segment gives back the
// exact bytes of the name; the segment is percent_encode_path_segment's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpc/rpc.h"
#include "rpc/wire.h"

namespace {

void _require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_wallet_path: %s\n", what);
    std::abort();
  }
}

bool _unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int _hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the encoder writes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string endpoint = wallet_endpoint(name);
  const std::string base = RPC_URL() + "wallet/";
  _require(endpoint.compare(0, base.size(), base) == 0, "the endpoint starts with RPC_URL and \"wallet/\"");
  const std::string segment = endpoint.substr(base.size());
  _require(segment == percent_encode_path_segment(name), "the segment is the encoded name");
  _require(segment.find_first_of("/?#") == std::string::npos, "no \"/\", \"?\" or \"#\" in the segment");

  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      _require(_unreserved(segment[i]), "only unreserved characters outside escapes");
      decoded += segment[i];
      continue;
    }
    _require(i + 2 < segment.size(), "an escape has two digits");
    const int high = _hex_value(segment[i + 1]);
    const int low = _hex_value(segment[i + 2]);
    _require(high >= 0 && low >= 0, "an escape is % and two upper-case hex digits");
    const char byte = static_cast<char>(high * 16 + low);
    _require(!_unreserved(byte), "unreserved characters are never escaped");
    decoded += byte;
    i += 2;
  }
  _require(decoded == name, "decoding the segment gives back the exact name");
  return 0;
}
