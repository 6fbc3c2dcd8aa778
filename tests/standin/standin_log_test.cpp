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

}  // namespace
