#pragma once
// Reads the node's debug log as the follower does: LogFile follows the log by
// its name, and LogDecoder turns the bytes read into the pieces of text the
// follower shows: UTF-8 with U+FFFD for bytes that are not valid UTF-8, and
// LF, CR LF and a lone CR each read as one "\n".
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class LogDecoder {
 public:
  // Decodes the bytes that follow those of the earlier calls. Each piece is
  // a line with its "\n", or the text after the last newline (a line whose
  // end has not been written yet). The pieces, joined over all calls, are the
  // decoding of all the bytes fed, less the held bytes below; no character
  // is ever split between two pieces.
  //
  // more_ready: the source already has more bytes (the read filled its
  // buffer), so a last line without its newline is kept to be completed by
  // the next call rather than shown in two pieces; up to LINE_HOLD_LIMIT
  // bytes, and a call with more_ready false gives it.
  std::vector<std::string> feed(std::string_view bytes, bool more_ready = false);

  // The source's bytes end here (the follower moves to another file): gives
  // what is held, a character left unfinished as one U+FFFD, and starts
  // afresh, so that the next bytes are decoded as the start of a new text.
  std::vector<std::string> finish();

  static constexpr size_t LINE_HOLD_LIMIT = 1024 * 1024;

  // The start of a UTF-8 sequence at the end of the bytes fed so far that
  // the next bytes may still complete: held back rather than shown as U+FFFD.
  const std::string& held_bytes() const { return held_; }

 private:
  std::string held_;
  std::string held_line_;
  // The last character was a CR, already given as "\n": an LF right after it
  // belongs to the same line end, even when it comes in a later call.
  bool after_cr_ = false;
};

// The debug log followed by its name, as `tail -F` follows a file: a log
// shrunk under the read position (a node that cuts its log at start) is read
// again from its start, and a new file at the path (a rotation, or a delete
// and re-create) is read from its start once the old one has nothing more.
// Text written to the old file after the switch is not read. Failures throw,
// with the system's description and the path.
class LogFile {
 public:
  // Opens the file at `path` without blocking (a FIFO without a writer) and
  // moves to its end: what it holds now is never read. A FIFO or a device has
  // no end to move to, and everything it gives is read.
  explicit LogFile(std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // What follows the read position, up to `size` bytes; 0 when nothing is
  // there now.
  size_t read(char* buffer, size_t size);

  enum class Change { none, truncated, replaced };
  // Called after a read that gave nothing, so that the open file has been
  // read to its end: starts over at the beginning of the file that is now at
  // the path when that is another file (replaced), or of the open file when
  // it has become shorter than what was read (truncated). No file at the path
  // (moved away or deleted, the new one not created yet) changes nothing.
  Change follow_name();

 private:
  std::string path_;
  int fd_;
};
