#include "base/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/durations.h"
#include "base/write_all.h"

namespace {

// One standard stream and the lines it has not taken yet.
struct _Stream {
  explicit _Stream(int descriptor) : fd(descriptor) {}
  int fd;
  std::deque<std::string> waiting;  // whole lines but the first, which may be partly written
  size_t waiting_bytes = 0;
  unsigned long long dropped = 0;  // lines dropped since the last line that said so
  // The same terminal or pipe opened again, without blocking: O_NONBLOCK on the
  // descriptor we were given would change it for the shell and every other
  // program that shares it. Opened for the file `fd` names now (dev, ino).
  int nonblocking_fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // What to wait on for room after a write gave `later`; -1 when there is no
  // way to write without waiting.
  int wait_fd = -1;
};

// Never destroyed: the writer thread may still use it while the process ends.
struct _Console {
  std::mutex mutex;
  std::condition_variable drained;
  _Stream streams[2] = {_Stream(STDOUT_FILENO), _Stream(STDERR_FILENO)};
  int wake_fd = -1;  // an eventfd that wakes the writer from its poll
  bool writer_started = false;
};

_Console& _console() {
  static _Console* console = new _Console;
  return *console;
}

enum class _Written { all, later, lost };

std::string _dropped_line(unsigned long long count) {
  return count == 1 ? "⚠️ Se descartó 1 línea de la consola: la terminal no la aceptaba."
                    : "⚠️ Se descartaron " + std::to_string(count) +
                          " líneas de la consola: la terminal no las aceptaba.";
}

// Writes what the stream takes now of `data`, never waiting; removes it from
// `data`. `later`: the rest must wait until the stream takes more.
_Written _write_now(_Stream& stream, std::string& data) {
  struct stat status {};
  if (::fstat(stream.fd, &status) != 0) return _Written::lost;
  // A file or a disk never keeps a writer waiting for a reader.
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    int failure = write_all(stream.fd, data);
    data.clear();
    return failure == 0 ? _Written::all : _Written::lost;
  }
  int fd = -1;
  int flags = 0;
  if (S_ISSOCK(status.st_mode)) {
    fd = stream.fd;
    flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  } else {
    if (stream.nonblocking_fd < 0 || stream.device != status.st_dev || stream.inode != status.st_ino) {
      if (stream.nonblocking_fd >= 0) ::close(stream.nonblocking_fd);
      const std::string path = "/proc/self/fd/" + std::to_string(stream.fd);
      stream.nonblocking_fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      stream.device = status.st_dev;
      stream.inode = status.st_ino;
    }
    // A pipe whose reader has gone cannot be opened again (ENXIO); its lines
    // are lost whatever we do.
    if (stream.nonblocking_fd < 0) {
      stream.wait_fd = -1;
      return errno == ENXIO ? _Written::lost : _Written::later;
    }
    fd = stream.nonblocking_fd;
  }
  stream.wait_fd = fd;
  while (!data.empty()) {
    const ssize_t written = flags != 0 ? ::send(fd, data.data(), data.size(), flags)
                                       : ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return _Written::later;
      data.clear();
      return _Written::lost;
    }
    data.erase(0, static_cast<size_t>(written));
  }
  return _Written::all;
}

void _queue(_Stream& stream, std::string line) {
  stream.waiting_bytes += line.size();
  stream.waiting.push_back(std::move(line));
}

void _writer_loop();

void _wake_writer(_Console& console) {
  if (!console.writer_started) {
    if (console.wake_fd < 0) console.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
      // Detached: it may wait on a stopped terminal while the process ends.
      std::thread(_writer_loop).detach();
      console.writer_started = true;
    } catch (const std::system_error&) {
      // No thread to be had: the lines wait, and past the bound are dropped.
    }
  }
  const uint64_t one = 1;
  if (console.wake_fd >= 0) (void)!::write(console.wake_fd, &one, sizeof one);
}

// Hands the waiting lines over as the streams take them. A stream that
// gives no way to write without waiting (no /proc to open it again) is
// written here, where a wait holds nobody up.
void _writer_loop() {
  _Console& console = _console();
  for (;;) {
    pollfd watched[3] = {};
    nfds_t count = 0;
    {
      std::unique_lock lock(console.mutex);
      for (_Stream& stream : console.streams) {
        while (!stream.waiting.empty()) {
          std::string& first = stream.waiting.front();
          const size_t before = first.size();
          const _Written written = _write_now(stream, first);
          stream.waiting_bytes -= before - first.size();
          if (written == _Written::later && stream.wait_fd >= 0) break;
          std::string line = std::move(first);
          stream.waiting.pop_front();
          stream.waiting_bytes -= line.size();
          if (written == _Written::later) {
            lock.unlock();
            (void)write_all(stream.fd, line);
            lock.lock();
          }
          if (stream.waiting.empty() && stream.dropped > 0) {
            _queue(stream, _dropped_line(stream.dropped) + "\n");
            stream.dropped = 0;
          }
        }
        if (!stream.waiting.empty()) watched[count++] = {stream.wait_fd, POLLOUT, 0};
      }
      if (count == 0) console.drained.notify_all();
    }
    watched[count++] = {console.wake_fd, POLLIN, 0};
    while (::poll(watched, count, console.wake_fd >= 0 ? -1 : 100) < 0 && errno == EINTR) {
    }
    uint64_t wakes = 0;
    if (console.wake_fd >= 0) (void)!::read(console.wake_fd, &wakes, sizeof wakes);
  }
}

// A whole line per call; lines from different threads never interleave, and a
// line waits only behind lines of its own stream.
void _write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  _Console& console = _console();
  std::lock_guard lock(console.mutex);
  _Stream& stream = console.streams[fd == STDOUT_FILENO ? 0 : 1];
  if (stream.waiting.empty()) {
    // A line that cannot be written (a closed terminal, a full disk) is
    // dropped: there is nowhere left to say so.
    if (_write_now(stream, line) != _Written::later) return;
  } else if (stream.waiting.size() >= CONSOLE_QUEUE_LINES ||
             stream.waiting_bytes + line.size() > CONSOLE_QUEUE_BYTES) {
    ++stream.dropped;
    return;
  } else if (stream.dropped > 0) {
    _queue(stream, _dropped_line(stream.dropped) + "\n");
    stream.dropped = 0;
  }
  _queue(stream, std::move(line));
  _wake_writer(console);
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

// The code point of one well-formed sequence.
char32_t _code_point(std::string_view sequence) {
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// What escape_invisible escapes. The joiners U+200C and U+200D are not
// among them: they are part of ordinary text (an emoji family, a Persian
// word) and never change the order of what is around them.
bool _is_invisible(char32_t c) {
  return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string escape_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = std::max<size_t>(_sequence_length(text.substr(at)), 1);
    const std::string_view sequence = text.substr(at, length);
    const char32_t c = length > 1 ? _code_point(sequence) : 0;
    if (_is_invisible(c)) {
      out += _escaped("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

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
    const char32_t c = _code_point(sequence);
    // C1 controls, the line and paragraph separators, the joiners, and what
    // escape_invisible escapes.
    if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200C || c == 0x200D || _is_invisible(c)) {
      out += _escaped("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += sequence;
    }
    at += length;
  }
  return out;
}

bool drain_console() {
  _Console& console = _console();
  const auto deadline = std::chrono::steady_clock::now() + duration_of(Pause::console_drain);
  std::unique_lock lock(console.mutex);
  return console.drained.wait_until(lock, deadline, [&] {
    return std::all_of(std::begin(console.streams), std::end(console.streams),
                       [](const _Stream& stream) { return stream.waiting.empty(); });
  });
}

void console_line(std::string_view text) { _write_line(STDOUT_FILENO, text); }
void console_error(std::string_view text) { _write_line(STDERR_FILENO, text); }
