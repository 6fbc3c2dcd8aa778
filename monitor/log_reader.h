#pragma once
// Turns the bytes appended to the node's debug log into the pieces of text
// the follower shows: UTF-8 with U+FFFD for bytes that are not valid UTF-8,
// and LF, CR LF and a lone CR each read as one "\n".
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
