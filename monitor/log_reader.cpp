#include "monitor/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// A byte that starts a UTF-8 sequence: the sequence's length and the range
// allowed for its second byte (narrower after E0, ED, F0 and F4, which keeps
// out overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

Lead _lead_of(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool _plain_ascii(unsigned char byte) { return byte < 0x80 && byte != '\n' && byte != '\r'; }

std::runtime_error _failure(int error, const std::string& path) {
  return std::runtime_error(std::string(std::strerror(error)) + ": " + path);
}

// O_NONBLOCK keeps a FIFO from holding the reader in open or read.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int _open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), READ_FLAGS);
  if (fd < 0) throw _failure(errno, path);
  return fd;
}

}  // namespace

std::vector<std::string> LogDecoder::feed(std::string_view bytes, bool more_ready) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(bytes);
    bytes = joined;
  }

  std::vector<std::string> pieces;
  std::string line = std::move(held_line_);
  held_line_.clear();
  auto end_of_feed = [&] {
    if (line.empty()) return;
    if (more_ready && line.size() < LINE_HOLD_LIMIT) held_line_ = std::move(line);
    else pieces.push_back(std::move(line));
  };
  auto end_line = [&] {
    line += '\n';
    pieces.push_back(std::move(line));
    line.clear();
  };

  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (_plain_ascii(byte)) {
      size_t run_end = i + 1;
      while (run_end < size && _plain_ascii(static_cast<unsigned char>(bytes[run_end]))) ++run_end;
      line.append(bytes.substr(i, run_end - i));
      i = run_end;
      after_cr_ = false;
      continue;
    }
    if (byte == '\r') {
      // A CR always ends a line, alone or followed by LF, so it is given at
      // once; only the LF that may follow has to be recognised later.
      end_line();
      after_cr_ = true;
      ++i;
      continue;
    }
    if (byte == '\n') {
      if (!after_cr_) end_line();
      after_cr_ = false;
      ++i;
      continue;
    }

    after_cr_ = false;
    const Lead lead = _lead_of(byte);
    if (lead.length == 0) {
      line.append(REPLACEMENT);
      ++i;
      continue;
    }
    // Take the longest valid start of the sequence; a byte that cannot follow
    // ends it there (one U+FFFD for the whole start) and is read afresh.
    size_t next = i + 1;
    bool complete = true;
    for (int k = 1; k < lead.length; ++k, ++next) {
      if (next == size) {
        // The writer may be in the middle of this character: keep its start
        // for the next call instead of showing U+FFFD.
        held_.assign(bytes.substr(i));
        end_of_feed();
        return pieces;
      }
      const auto follower = static_cast<unsigned char>(bytes[next]);
      const unsigned char low = k == 1 ? lead.low : 0x80;
      const unsigned char high = k == 1 ? lead.high : 0xBF;
      if (follower < low || follower > high) {
        complete = false;
        break;
      }
    }
    if (complete) line.append(bytes.substr(i, next - i));
    else line.append(REPLACEMENT);
    i = next;
  }
  end_of_feed();
  return pieces;
}

std::vector<std::string> LogDecoder::finish() {
  std::vector<std::string> pieces;
  std::string rest = std::move(held_line_);
  // The held bytes are a valid start of a character that will never be
  // completed now: one U+FFFD, as for any other cut sequence.
  if (!held_.empty()) rest.append(REPLACEMENT);
  if (!rest.empty()) pieces.push_back(std::move(rest));
  held_.clear();
  held_line_.clear();
  after_cr_ = false;
  return pieces;
}

LogFile::LogFile(std::string path) : path_(std::move(path)), fd_(_open_for_reading(path_)) {
  if (::lseek(fd_, 0, SEEK_END) < 0 && errno != ESPIPE) {
    const int error = errno;
    ::close(fd_);
    throw _failure(error, path_);
  }
}

LogFile::~LogFile() { ::close(fd_); }

size_t LogFile::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, size);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) throw _failure(errno, path_);
  }
}

LogFile::Change LogFile::follow_name() {
  struct stat open_file {};
  if (::fstat(fd_, &open_file) != 0) throw _failure(errno, path_);
  struct stat at_path {};
  // The path names another file than the one open: the old one has been read
  // to its end (the caller read nothing), so the new one is taken from its
  // start. One that cannot be read fails the following, as at its start; one
  // gone again before it is opened is as if it had not come yet.
  if (::stat(path_.c_str(), &at_path) == 0 &&
      (at_path.st_dev != open_file.st_dev || at_path.st_ino != open_file.st_ino)) {
    const int fd = ::open(path_.c_str(), READ_FLAGS);
    if (fd < 0 && errno == ENOENT) return Change::none;
    if (fd < 0) throw _failure(errno, path_);
    ::close(fd_);
    fd_ = fd;
    return Change::replaced;
  }
  // Only a regular file has a size to compare the position with.
  if (S_ISREG(open_file.st_mode)) {
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position < 0) throw _failure(errno, path_);
    if (open_file.st_size < position) {
      if (::lseek(fd_, 0, SEEK_SET) < 0) throw _failure(errno, path_);
      return Change::truncated;
    }
  }
  return Change::none;
}
