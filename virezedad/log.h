// debug.log: appended to, one whole line per write, so concurrent writers never interleave.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace virezedad {

class debug_log {
 public:
  explicit debug_log(const std::filesystem::path& file);  // throws std::runtime_error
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
