// The follower's reading, driven by a fuzzed sequence of operations on real
// files: appends, truncations, rotations (the log renamed, a new one created
// at its name), deletes and re-creates, writes to the old file after a
// rotation, single reads and reads until nothing is left. The reader works as
// the follower's worker does: LogFile opens the log and moves to its end;
// each read feeds LogDecoder with more_ready set when the read filled the
// buffer (whose size is fuzzed, so that happens often); a read that gives
// nothing asks LogFile to follow the name, and a change ends the decoder's
// text (finish) before the reading starts over.
//
// Checks: each read returns what a model of the files says (the bytes past
// the reader's position in the file it reads, nothing when there are none);
// the change LogFile reports is the model's (another file at the path:
// replaced; the file shorter than the position: truncated); the pieces,
// joined, are the decoding of each stretch of bytes read from one start to
// the next (UTF-8 with one U+FFFD per maximal invalid subpart, LF, CR LF and
// a lone CR each one "\n", a character left open at a change one U+FFFD),
// less the start of a character still open at the end, which the decoder
// holds; every piece is non-empty, valid UTF-8 and at most one line, and only
// a feed's last piece may lack its newline (never when more was ready).
#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "monitor/log_reader.h"

namespace {

std::string LOG_PATH;

void _require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_log_reader: %s\n", what);
    std::abort();
  }
}

// ---------------------------------------------------------------------------
// Reference decoding, written apart from LogDecoder.

// The sequence length a lead byte announces by its bit pattern (0: none).
size_t _announced_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether the first `count` bytes at text[i] (lead first, continuation bytes
// after it) can begin a valid sequence of `length` bytes: the code points they
// allow form a range, which must reach a code point that has this length and
// is not a surrogate or above U+10FFFF.
bool _valid_start(const std::string& text, size_t i, size_t count, size_t length) {
  static constexpr char32_t LOWEST[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t low = static_cast<unsigned char>(text[i]) & (0x7F >> length);
  for (size_t k = 1; k < count; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if ((byte & 0xC0) != 0x80) return false;
    low = (low << 6) | (byte & 0x3F);
  }
  char32_t high = low;
  for (size_t k = count; k < length; ++k) {
    low = low << 6;
    high = (high << 6) | 0x3F;
  }
  const char32_t from = std::max(low, LOWEST[length]);
  const char32_t to = std::min<char32_t>(high, 0x10FFFF);
  if (from > to) return false;
  return !(from >= 0xD800 && to <= 0xDFFF);
}

// Decodes the bytes, holding back a character left open at the end; held
// receives those bytes.
std::string _reference(const std::string& bytes, std::string& held) {
  std::string text;
  held.clear();
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      ++i;
      continue;
    }
    const size_t length = _announced_length(lead);
    if (length == 0 || !_valid_start(bytes, i, 1, length)) {
      text += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t count = 1;
    while (count < length && i + count < bytes.size() && _valid_start(bytes, i, count + 1, length)) ++count;
    if (count == length) {
      text.append(bytes, i, count);
    } else if (i + count == bytes.size()) {
      held = bytes.substr(i);
      break;
    } else {
      text += "\xEF\xBF\xBD";
    }
    i += count;
  }
  std::string translated;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      translated += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      translated += text[i];
    }
  }
  return translated;
}

bool _valid_utf8(const std::string& text) {
  std::string held;
  std::string crlf_free = text;
  for (char& c : crlf_free)
    if (c == '\r' || c == '\n') c = ' ';
  return _reference(crlf_free, held) == crlf_free && held.empty();
}

// ---------------------------------------------------------------------------
// The file and its reader.

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) { _require(fd >= 0, "open the log file"); }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void _write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    _require(count > 0, "write to the log file");
    done += static_cast<size_t>(count);
  }
}

// The files as the test knows them: the one the reader reads and the one at
// the path, the same until a rotation or a re-create.
struct Model {
  std::string reading;
  std::string at_path;
  bool same = true;
  // The file the old writer writes (the one the latest rotation moved away)
  // is the one the reader reads.
  bool old_is_read = false;

  void append(const std::string& bytes) {
    at_path += bytes;
    if (same) reading = at_path;
  }
  void truncate(size_t length) {
    at_path.resize(length);
    if (same) reading = at_path;
  }
  void replace() {
    old_is_read = same;
    at_path.clear();
    same = false;
  }
  // Bytes written to the file the path no longer names.
  void append_to_old(const std::string& bytes) {
    if (!same && old_is_read) reading += bytes;
  }
};

struct Follower {
  Follower(size_t buffer_size, size_t start) : file(LOG_PATH), position(start) { buffer.resize(buffer_size); }

  void show(const std::vector<std::string>& pieces, bool more_ready) {
    for (size_t k = 0; k < pieces.size(); ++k) {
      const std::string& piece = pieces[k];
      _require(!piece.empty(), "no empty piece");
      _require(piece.find('\r') == std::string::npos, "no CR in a piece");
      const size_t newline = piece.find('\n');
      _require(newline == std::string::npos || newline == piece.size() - 1, "a piece is at most one line");
      const bool last = k + 1 == pieces.size();
      _require(newline != std::string::npos || (last && !more_ready), "only the last piece lacks its newline");
      _require(_valid_utf8(piece), "no piece splits a character");
      shown += piece;
    }
  }

  // One turn of the worker's loop; false when it would pause.
  bool step(Model& model) {
    const size_t count = file.read(buffer.data(), buffer.size());
    const std::string bytes(buffer.data(), count);
    const std::string expected = position < model.reading.size() ? model.reading.substr(position, buffer.size()) : "";
    _require(bytes == expected, "the read gives the bytes past the position");
    position += bytes.size();
    stretch += bytes;
    total_read += bytes.size();

    const bool more_ready = bytes.size() == buffer.size();
    show(decoder.feed(bytes, more_ready), more_ready);
    if (count > 0) return true;

    const LogFile::Change change = file.follow_name();
    LogFile::Change expected_change = LogFile::Change::none;
    if (!model.same) expected_change = LogFile::Change::replaced;
    else if (model.reading.size() < position) expected_change = LogFile::Change::truncated;
    _require(change == expected_change, "the change is the model's");
    if (change == LogFile::Change::none) return false;

    show(decoder.finish(), false);
    std::string held;
    expected_shown += _reference(stretch, held);
    if (!held.empty()) expected_shown += "\xEF\xBF\xBD";
    stretch.clear();
    position = 0;
    if (!model.same) {
      model.reading = model.at_path;
      model.same = true;
    }
    ++changes;
    return true;
  }

  LogFile file;
  std::vector<char> buffer;
  size_t position;
  LogDecoder decoder;
  std::string stretch;         // bytes read since the latest start
  std::string expected_shown;  // the decoding of the stretches before it
  std::string shown;
  size_t total_read = 0;
  int changes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto directory = std::filesystem::temp_directory_path();
  LOG_PATH = (directory / ("fuzz_log_reader." + std::to_string(::getpid()) + ".log")).string();
  std::atexit([] {
    ::unlink(LOG_PATH.c_str());
    ::unlink((LOG_PATH + ".old").c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string old_path = LOG_PATH + ".old";
  ::unlink(old_path.c_str());
  // What the log holds before the start is never shown.
  Model model;
  model.append(input.ConsumeRandomLengthString(64));
  auto writer = std::make_unique<Descriptor>(
      ::open(LOG_PATH.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  std::unique_ptr<Descriptor> old_writer;
  _write_all(writer->fd(), model.at_path);
  Follower follower(input.ConsumeIntegralInRange<size_t>(1, 48), model.at_path.size());
  std::string appended;
  bool restarted = false;

  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange(0, 6)) {
      case 0:
      case 1: {
        const std::string bytes = input.ConsumeRandomLengthString(48);
        _write_all(writer->fd(), bytes);
        model.append(bytes);
        appended += bytes;
        break;
      }
      case 2: {
        const size_t length = input.ConsumeIntegralInRange<size_t>(0, model.at_path.size());
        _require(::ftruncate(writer->fd(), static_cast<off_t>(length)) == 0, "truncate the log file");
        restarted = restarted || length < model.at_path.size();
        model.truncate(length);
        break;
      }
      case 3: {
        // A rotation (renamed) or a delete; a new file at the name follows.
        if (input.ConsumeBool()) {
          _require(::rename(LOG_PATH.c_str(), old_path.c_str()) == 0, "rename the log file");
        } else {
          _require(::unlink(LOG_PATH.c_str()) == 0, "delete the log file");
        }
        old_writer = std::move(writer);
        writer = std::make_unique<Descriptor>(
            ::open(LOG_PATH.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
        model.replace();
        restarted = true;
        break;
      }
      case 4: {
        if (!old_writer) break;
        const std::string bytes = input.ConsumeRandomLengthString(16);
        _write_all(old_writer->fd(), bytes);
        model.append_to_old(bytes);
        break;
      }
      case 5:
        follower.step(model);
        break;
      default:
        while (follower.step(model)) {
        }
    }
  }
  // The worker goes on polling: at the end everything has been read.
  while (follower.step(model)) {
  }
  _require(follower.position == model.reading.size() && model.same, "the reader ends on the file at the path");

  if (!restarted) _require(follower.total_read == appended.size(), "all the appended bytes are read");
  std::string held;
  const std::string expected = follower.expected_shown + _reference(follower.stretch, held);
  if (follower.shown != expected) {
    std::fprintf(stderr, "shown:    %zu bytes\nexpected: %zu bytes\n", follower.shown.size(), expected.size());
    _require(false, "the pieces joined are the decoding of the bytes read");
  }
  _require(follower.decoder.held_bytes() == held, "only an open character at the end is held");
  return 0;
}
