/*
 * Gives tests plain views of text, files and the running process, the latter read from Linux's
 * /proc. StoppedTerminal swaps standard output for a filled pipe: the constructor saves the real
 * descriptor, read_until drains the pipe, and give_back restores the output, at the latest in the
 * destructor.
 */
#include "support/helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  // The search resumes past each match, so "aa" occurs twice in "aaaa". The needle must not be
  // empty, or the search would never advance.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

void append_bytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

int descriptors_on(const std::string& path) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    // A descriptor can close between the listing and this read; its own error code lets that entry
    // be skipped without ending the loop.
    std::error_code link_error;
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    if (!link_error && (target == path || target == path + " (deleted)")) ++count;
  }
  return count;
}

int thread_count() {
  int count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/task", error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++count;
  return count;
}

std::string thread_names() {
  std::string names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", error))
    names += read_file(entry.path().string() + "/comm");
  return names;
}

std::vector<Shown> shown_dialogs() {
  std::vector<Shown> shown;
  for (const auto& record : take_answered_dialogs()) shown.emplace_back(record.kind, record.title, record.text);
  return shown;
}

std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // strftime returns the length it wrote, here 19, which sizes the string without the NUL.
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

StoppedTerminal::StoppedTerminal() {
  int ends[2];
  // Non-blocking at first, so that the write filling the pipe fails when it is full instead of
  // hanging.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "no pipe";
    return;
  }
  const std::string block(4096, 'f');
  // filling_ adds up what the pipe accepted; a 64 KiB pipe takes 16 blocks, making 65536.
  for (ssize_t put; (put = ::write(ends[1], block.data(), block.size())) > 0;) filling_ += static_cast<size_t>(put);
  // A terminal's own descriptor blocks: only the tool may choose not to wait.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
  // Text still buffered in stdout belongs to the real output and must leave before the descriptor
  // is swapped.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  read_end_ = ends[0];
}

StoppedTerminal::~StoppedTerminal() { give_back(); }

// Runs from both read_until and the destructor; the -1 marks make a second call harmless. Standard
// output is restored before the read end closes, so no write meets a pipe without a reader.
void StoppedTerminal::give_back() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  if (read_end_ >= 0) {
    ::close(read_end_);
    read_end_ = -1;
  }
}

std::string StoppedTerminal::read_until(const std::string& ending) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (read_end_ >= 0 && std::chrono::steady_clock::now() < deadline &&
         !(text.size() > filling_ && text.ends_with(ending))) {
    // Waiting at most 100 ms at a time lets the loop check its deadline even when nothing arrives.
    pollfd readable{read_end_, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  give_back();
  // Drops the filling by its length, leaving only what was written after it; empty if nothing was.
  return text.size() > filling_ ? text.substr(filling_) : std::string();
}
