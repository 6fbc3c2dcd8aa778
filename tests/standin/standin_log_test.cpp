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

}  // namespace
