// debug.log: appended to, whole lines per write, so concurrent writers never interleave;
// rotated at start once it has grown large. Writing never blocks: when the file cannot take
// more (a FIFO whose reader stopped), lines wait in memory up to a bound and are dropped past
// it, and the log says how many once it takes lines again.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace virezedad {

class debug_log {
 public:
  // A file already larger than rotate_beyond bytes is first renamed to "<name>.1" (replacing
  // an older one), so the log starts afresh and at most two files' worth stays on disk.
  // Throws std::runtime_error.
  explicit debug_log(const std::filesystem::path& file, std::uintmax_t rotate_beyond = DEFAULT_ROTATE_BEYOND);
  static constexpr std::uintmax_t DEFAULT_ROTATE_BEYOND = 10 << 20;
  // Bytes of lines that wait for a file that takes nothing; a line past them is dropped.
  static constexpr std::size_t MAX_WAITING_BYTES = 1 << 20;
  ~debug_log();
  debug_log(const debug_log&) = delete;
  debug_log& operator=(const debug_log&) = delete;

  // Writes "<ISO-8601 UTC> <message>\n", at once unless the calling thread holds its lines.
  void write(std::string_view message) const;

  // From now on the calling thread's lines wait in memory until flush(): a thread that writes
  // many lines in one pass of its work (the RPC loop) writes them with one system call. The
  // first line to wait calls on_first_held, which arranges the flush. Another thread's line
  // goes out at once behind those waiting, so the file keeps the order of writes; the
  // destructor writes whatever still waits.
  void hold_lines(std::function<void()> on_first_held) const;
  // Writes the lines that wait; after release it no thread's lines wait any more.
  void flush() const;
  void release() const;

 private:
  void _write_locked() const;

  int fd_ = -1;
  mutable std::mutex mutex_;  // guards what follows
  mutable std::string waiting_;
  mutable std::size_t dropped_ = 0;    // lines dropped since the file last took everything
  mutable bool flush_arranged_ = false;
  mutable std::thread::id holder_;
  mutable std::function<void()> on_first_held_;
};

std::string iso8601_utc(std::time_t time);

}  // namespace virezedad
