/*
 * Builds the text of a JSON-RPC request as printable ASCII. The request object is walked
 * recursively, and each key and string is decoded from UTF-8 and written back with escapes, so
 * malformed text cannot spoil the body.
 */
#include "rpc/wire.h"

#include <cstdio>

namespace {

void _append_u_escape(std::string& out, unsigned unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out += buffer;
}

// Decodes one UTF-8 sequence at text[i]; invalid bytes become U+FFFD so the
// body stays valid whatever the text held.
char32_t _next_code_point(const std::string& text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence and get length
  // 0.
  int length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) {
    // On failure only the lead byte is consumed, so decoding resumes at the next one: E2 41 gives
    // U+FFFD and then "A".
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead's payload bits: for E2 82 AC the mask is 0x0F, and the value grows 0x2, 0x82,
  // 0x20AC.
  char32_t cp = lead & (0xFF >> (length + 1));
  for (int k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Two-byte forms need no test here, since the leads that would make them overlong were refused
  // above.
  bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

void _write_string(std::string& out, const std::string& text) {
  out += '"';
  // No increment here: the decoder moves i forward by at least one byte on every path.
  for (size_t i = 0; i < text.size();) {
    char32_t cp = _next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {  // DEL too: the body stays printable
          _append_u_escape(out, cp);
        } else if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          _append_u_escape(out, cp);
        } else {
          char32_t v = cp - 0x10000;
          _append_u_escape(out, 0xD800 + (v >> 10));
          _append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

// Recurses once per nesting level, so stack use grows with the depth of the value.
void _write(std::string& out, const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        _write_string(out, key);
        out += ": ";
        _write(out, member);
      }
      out += '}';
      break;
    }
    case ojson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        _write(out, element);
      }
      out += ']';
      break;
    }
    case ojson::value_t::string:
      _write_string(out, value.get_ref<const std::string&>());
      break;
    default:  // numbers, booleans, null: nlohmann writes them as JSON does
      out += value.dump();
  }
}

}  // namespace

std::string write_json_ascii(const ojson& value) {
  std::string out;
  _write(out, value);
  return out;
}

std::string build_request_body(const std::string& method, const ojson& params) {
  ojson body = ojson::object();
  body["method"] = method;
  // Anything but an array, null included, is sent as an empty list.
  body["params"] = params.is_array() ? params : ojson::array();
  body["jsonrpc"] = "2.0";
  body["id"] = "orva-miner-tool-rpc-call";
  return write_json_ascii(body);
}
