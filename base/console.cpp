#include "base/console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "base/write_all.h"

namespace {

std::mutex CONSOLE_MUTEX;

// One write(2) per line: nothing of it waits in a buffer, and lines from
// different threads never interleave.
void _write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(CONSOLE_MUTEX);
  // A line that cannot be written (a closed terminal, a full disk) is dropped:
  // there is nowhere left to say so.
  (void)write_all(fd, line);
}

// The length of the well-formed UTF-8 sequence at the start of `text` (the
// table of well-formed byte sequences in the Unicode standard: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when there is none.
size_t _sequence_length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto within = [&](size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return within(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return within(1, low, high) && within(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return within(1, low, high) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string _escaped(const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::string console_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = _sequence_length(text.substr(at));
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 0 || (length == 1 && ((lead < 0x20 && lead != '\t') || lead == 0x7F))) {
      out += _escaped("\\x%02x", lead);
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    if (sequence[0] == '\xC2' && static_cast<unsigned char>(sequence[1]) <= 0x9F) {
      out += _escaped("\\u%04x", static_cast<unsigned char>(sequence[1]));  // C1: U+0080 to U+009F
    } else if (sequence == "\u2028" || sequence == "\u2029") {
      out += sequence == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

void console_line(std::string_view text) { _write_line(STDOUT_FILENO, text); }
void console_error(std::string_view text) { _write_line(STDERR_FILENO, text); }
