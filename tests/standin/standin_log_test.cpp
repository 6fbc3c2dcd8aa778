#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "standin_node.h"

namespace {

using namespace standin;

// A log past its size at start moves to debug.log.1 and a new one begins; a smaller one grows.
TEST(StandinLog, LargeLogIsRotatedAtStart) {
  struct test_case {
    std::string name;
    std::size_t existing;  // bytes in debug.log before the start; 0: no file
    bool rotated;
  };
  const std::vector<test_case> cases = {
      {"no log yet", 0, false},
      {"at the size", 1000, false},
      {"past the size", 1001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const auto file = dir.path / "debug.log";
    const std::string old(c.existing, 'o');
    if (c.existing) std::ofstream(file, std::ios::binary) << old;
    std::ofstream(dir.path / "debug.log.1", std::ios::binary) << "older";
    {
      virezedad::debug_log log(file, 1000);
      log.write("started");
    }
    const std::string text = read_file(file);
    const std::string line = "YYYY-MM-DDTHH:MM:SSZ started\n";
    ASSERT_TRUE(text.ends_with(line.substr(20))) << text;
    EXPECT_EQ(text.substr(0, text.size() - line.size()), c.rotated ? "" : old);
    EXPECT_EQ(read_file(dir.path / "debug.log.1"), c.rotated ? old : "older");
  }
}

// The messages of a log file, without their times.
std::vector<std::string> messages(const std::filesystem::path& file) {
  std::istringstream text(read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(text, line);) out.push_back(line.substr(21));
  return out;
}

// A holding thread's lines wait for the flush, which the first of them arranges; another
// thread's line goes out at once behind them; the destructor writes what still waits.
TEST(StandinLog, HeldLinesWaitForTheFlushAndKeepTheirOrder) {
  temp_dir dir;
  const auto file = dir.path / "debug.log";
  int arranged = 0;
  {
    virezedad::debug_log log(file);
    log.hold_lines([&arranged] { ++arranged; });
    log.write("held 1");
    log.write("held 2");
    EXPECT_EQ(messages(file), std::vector<std::string>{});
    EXPECT_EQ(arranged, 1);
    std::thread([&log] { log.write("other"); }).join();
    EXPECT_EQ(messages(file), (std::vector<std::string>{"held 1", "held 2", "other"}));
    log.write("held 3");
    EXPECT_EQ(arranged, 2);
    log.flush();
    EXPECT_EQ(messages(file).back(), "held 3");
    log.write("held 4");
    EXPECT_EQ(messages(file).size(), 4u);
  }
  EXPECT_EQ(messages(file).back(), "held 4");
  EXPECT_EQ(arranged, 3);
}

// A log whose reader stopped reading (a FIFO) never holds a writer up: what the pipe and the
// log's memory cannot take is dropped, and once the file takes lines again the log says how
// many were dropped, once.
TEST(StandinLog, AFileThatTakesNothingNeverBlocksAWriter) {
  temp_dir dir;
  const auto file = dir.path / "debug.log";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  constexpr int LINES = 30'000;  // about 3 MiB: far more than a pipe and the log's memory take
  virezedad::debug_log log(file);
  auto writing = std::async(std::launch::async, [&log] {
    for (int i = 0; i < LINES; ++i) log.write("line " + std::string(90, 'x'));
  });
  const bool finished = writing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::string text;
  const auto drain = [&] {
    char chunk[65536];
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  };
  // A blocked writer (the fault) ends once the reader reads again.
  while (writing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) drain();
  EXPECT_TRUE(finished) << "a write waited for the log's reader";
  drain();  // room in the pipe, so the log can take this line
  log.write("after");
  const std::string notice = "debug.log could not take ";
  for (int i = 0; i < 10'000 && text.find(notice) == std::string::npos; ++i) {
    drain();
    log.flush();
  }
  drain();
  ::close(reader);
  const auto at = text.find(notice);
  ASSERT_NE(at, std::string::npos) << "the dropped lines went unmentioned";
  EXPECT_EQ(text.find(notice, at + 1), std::string::npos);
  const int dropped = std::stoi(text.substr(at + notice.size()));
  int written = 0;
  for (std::size_t line = text.find(" line "); line != std::string::npos; line = text.find(" line ", line + 1)) ++written;
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, LINES);
  EXPECT_NE(text.find(" after\n"), std::string::npos);
}

}  // namespace
