#include "virezedad/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <utility>
#include <unistd.h>

namespace virezedad {

namespace {

// Renamed, not copied: a follower reading the log by its name finds a new file and reads it
// from its start.
const std::filesystem::path& _rotated_if_large(const std::filesystem::path& file, std::uintmax_t rotate_beyond) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (!error && size > rotate_beyond) {
    std::filesystem::rename(file, file.string() + ".1", error);
  }
  return file;
}

}  // namespace

debug_log::debug_log(const std::filesystem::path& file, std::uintmax_t rotate_beyond)
    : fd_(::open(_rotated_if_large(file, rotate_beyond).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
  if (fd_ < 0) throw std::runtime_error("Cannot open " + file.string() + ": " + std::strerror(errno));
  // Set after the open, which on a FIFO must wait for a reader (opened non-blocking, it would
  // fail instead). From here on a full pipe refuses a write rather than stopping the writer,
  // who may be the RPC loop or hold the log's lock.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

debug_log::~debug_log() {
  flush();
  ::close(fd_);
}

void debug_log::_write_locked() const {
  // A log line that cannot be written must not take the node down, nor hold it up: what the
  // file does not take now stays for the next write.
  while (!waiting_.empty()) {
    const ssize_t written = ::write(fd_, waiting_.data(), waiting_.size());
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      // A file that fails for good (no space, a broken pipe) would keep every line in memory.
      if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) waiting_.clear();
      break;
    }
    waiting_.erase(0, static_cast<std::size_t>(written));
  }
  if (waiting_.empty() && dropped_) {
    waiting_ = iso8601_utc(std::time(nullptr)) + " debug.log could not take " + std::to_string(dropped_) +
               " line(s); they were dropped\n";
    dropped_ = 0;
    _write_locked();
  }
}

void debug_log::write(std::string_view message) const {
  std::string line = iso8601_utc(std::time(nullptr));
  line += ' ';
  line += message;
  line += '\n';
  std::function<void()> arrange_flush;
  {
    std::lock_guard lock(mutex_);
    // The file may take some of what waits by now.
    if (waiting_.size() + line.size() > MAX_WAITING_BYTES) _write_locked();
    if (waiting_.size() + line.size() > MAX_WAITING_BYTES) {
      ++dropped_;
      return;
    }
    const bool first = waiting_.empty();
    waiting_ += line;
    if (holder_ != std::this_thread::get_id()) return _write_locked();
    // Lines the file refused earlier wait too: the flush is arranged once per flush.
    if (!std::exchange(flush_arranged_, true) || first) arrange_flush = on_first_held_;
  }
  if (arrange_flush) arrange_flush();
}

void debug_log::hold_lines(std::function<void()> on_first_held) const {
  std::lock_guard lock(mutex_);
  holder_ = std::this_thread::get_id();
  on_first_held_ = std::move(on_first_held);
}

void debug_log::flush() const {
  std::lock_guard lock(mutex_);
  flush_arranged_ = false;
  _write_locked();
}

void debug_log::release() const {
  std::lock_guard lock(mutex_);
  _write_locked();
  holder_ = std::thread::id();
  on_first_held_ = nullptr;
}

std::string iso8601_utc(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace virezedad
