/*
 * Moves whole buffers through a descriptor by looping over POSIX write and read, stepping past
 * each partial transfer.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

bool read_all(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    // errno is meaningful only after a negative result, so the sign is tested first.
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of input; bytes already read stay in the caller's buffer.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}
