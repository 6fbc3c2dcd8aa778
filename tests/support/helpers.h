#pragma once
// Helpers the test files share: text, files, descriptors and threads of this
// process, the dialogs answered, the local time.
#include <sys/types.h>

#include <string>
#include <tuple>
#include <vector>

#include "ui/dialogs.h"

// How often `needle` occurs in `text`, without overlaps.
int count_of(const std::string& text, const std::string& needle);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
// Appends with one write, creating the file when missing; a failure fails the test.
void append_bytes(const std::string& path, const std::string& bytes);

// This process's descriptors open on a path (as /proc names it, a deleted
// file included).
int descriptors_on(const std::string& path);
int thread_count();
// The names of this process's threads, one a line.
std::string thread_names();

// The dialogs answered from the queue since the last take, as comparable rows.
using Shown = std::tuple<DialogKind, std::string, std::string>;
std::vector<Shown> shown_dialogs();

// "YYYY-MM-DD HH:MM:SS" in local time, as the follower stamps its pieces.
std::string local_now();

// Standard output made a pipe that is full and that nobody reads, as a
// terminal stopped with Ctrl+S or a pager that stopped reading: a plain
// write to it would wait. Nothing may assert while it stands, since
// GoogleTest writes its failures to standard output.
class StoppedTerminal {
 public:
  StoppedTerminal();
  ~StoppedTerminal();
  StoppedTerminal(const StoppedTerminal&) = delete;
  StoppedTerminal& operator=(const StoppedTerminal&) = delete;
  // The terminal reads again: what was written past the filling, until it
  // ends with `ending` or a minute (a hang) has passed. Standard output is
  // given back then.
  std::string read_until(const std::string& ending);

 private:
  void give_back();
  int saved_ = -1;
  int read_end_ = -1;
  size_t filling_ = 0;
};
