#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex CONSOLE_MUTEX;

// One write(2) per line: nothing of it waits in a buffer, and lines from
// different threads never interleave.
void _write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(CONSOLE_MUTEX);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

void console_line(std::string_view text) { _write_line(STDOUT_FILENO, text); }
void console_error(std::string_view text) { _write_line(STDERR_FILENO, text); }
