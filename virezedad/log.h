// debug.log: appended to, one whole line per write, so concurrent writers never interleave;
// rotated at start once it has grown large.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace virezedad {

class debug_log {
 public:
  // A file already larger than rotate_beyond bytes is first renamed to "<name>.1" (replacing
  // an older one), so the log starts afresh and at most two files' worth stays on disk.
  // Throws std::runtime_error.
  explicit debug_log(const std::filesystem::path& file, std::uintmax_t rotate_beyond = DEFAULT_ROTATE_BEYOND);
  static constexpr std::uintmax_t DEFAULT_ROTATE_BEYOND = 10 << 20;
  ~debug_log();
  debug_log(const debug_log&) = delete;
  debug_log& operator=(const debug_log&) = delete;

  // Writes "<ISO-8601 UTC> <message>\n".
  void write(std::string_view message) const;

 private:
  int fd_ = -1;
};

std::string iso8601_utc(std::time_t time);

}  // namespace virezedad
