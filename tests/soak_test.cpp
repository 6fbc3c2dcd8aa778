// Long runs and very large inputs: a mining run of many rounds, the follower
// over a great many lines, a line of 50 MB without a newline and a log that
// never ends. Resident memory may grow only by what the log pane holds, and
// no file descriptor may be left behind. Each long run prints what it
// measured; none asserts how long anything took.
//
// Under a sanitizer (slow, and ASan keeps freed memory in quarantine) the
// runs are smaller and the memory bound is not checked; descriptors still are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/durations.h"
#include "mining/mining.h"
#include "monitor/tail.h"
#include "monitor/log_reader.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;


namespace {

constexpr int MINING_ROUNDS = SANITIZED ? 1000 : 10000;
constexpr int LOG_LINES = SANITIZED ? 50000 : 1000000;
// What a run may add to resident memory beyond the pane's own text (held
// twice over as UTF-16 in the document, plus its blocks): allocator slack.
constexpr long long SLACK_BYTES = 32ll << 20;

long long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::string descriptor_targets() {
  std::string targets;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    targets += fs::read_symlink(entry.path(), error).string() + " ";
  }
  return targets;
}

// Open descriptors of the kinds the tool itself opens (files, sockets),
// leaving out the eventfds and pipes that Qt and the sanitizer runtimes make
// once for helper threads of their own.
size_t open_descriptors() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target != "anon_inode:[eventfd]" && !target.starts_with("pipe:")) ++count;
  }
  return count;
}

double mib(long long bytes) { return static_cast<double>(bytes) / (1 << 20); }

void report(const char* what, long long rss_before, long long rss_after, size_t fds_before, size_t fds_after,
            const LogPane* pane) {
  const QString text = pane->model().text();
  const long long utf8 = static_cast<long long>(text.toUtf8().size());
  std::printf(
      "[soak] %s: RSS %.1f MiB -> %.1f MiB (growth %.1f MiB); pane %lld lines, %.1f MiB UTF-8, %.1f MiB UTF-16; "
      "growth/UTF-16 text %.2f; fds %zu -> %zu%s\n",
      what, mib(rss_before), mib(rss_after), mib(rss_after - rss_before),
      static_cast<long long>(pane->model().store().line_count()), mib(utf8), mib(2ll * text.size()),
      static_cast<double>(rss_after - rss_before) / (2.0 * text.size()), fds_before, fds_after,
      SANITIZED ? " (sanitizer build: smaller run, memory not checked)" : "");
  std::fflush(stdout);
}

// Resident growth allowed for a pane: its text as UTF-16, a line's own
// bookkeeping and allocation rounding, the lines laid out for the view, and
// allocator slack.
long long allowed_growth(const LogPane* pane) {
  const long long utf16 = 2ll * pane->model().store().character_count();
  return 2 * utf16 + 96ll * pane->model().store().line_count() + SLACK_BYTES;
}

// The node's debug.log under `home`, holding one line written before the follower starts.
std::string node_log_with_a_line(const std::string& home) {
  const std::string directory = home + "/.verivore/testnet3";
  fs::create_directories(directory);
  const std::string path = directory + "/debug.log";
  std::ofstream(path) << "earlier\n";
  return path;
}

// A writer as busy as a node's: `count` lines, each made by make_line, written
// to the end of the log in blocks of about 64 KiB.
std::thread append_lines_in_blocks(const std::string& path, int count,
                                   std::function<void(std::string& block, int i)> make_line) {
  return std::thread([path, count, make_line = std::move(make_line)] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::string block;
    for (int i = 0; i < count; ++i) {
      make_line(block, i);
      if (block.size() > 64 * 1024 || i + 1 == count) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        block.clear();
      }
    }
    ::close(fd);
  });
}

class Soak : public ToolTest {
 protected:
  void SetUp() override { shorten_durations(); }
};

// Every round is two lines in the pane and one exchange with the node: after
// the run, the descriptors are those of before and memory grew only by the
// pane's text.
TEST_F(Soak, AMiningRunOfManyRoundsWithoutWaits) {
  set_duration(Pause::mining_round, 0ms);
  set_duration(Pause::mining_failure, 0ms);
  set_active_gui_wallet("minero");
  FakeNode node;
  std::atomic<int> rounds{0};
  node.answer("getnewaddress", "tb1qsoak");
  node.on("generatetoaddress", [&](const FakeRequest&) {
    ++rounds;
    return FakeNode::result_reply(ojson::array());
  });
  httplib::Client("127.0.0.1", node.port()).Get("/");  // the server's threads are all up
  OpenWindow window;
  // A short run first: what the toolkit and the HTTP client make once per
  // process (an eventfd or two) is then in place before the counts are taken.
  QTest::mouseClick(window.find<QPushButton>("startMiningButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return rounds >= 50; }));
  QTest::mouseClick(window.find<QPushButton>("stopMiningButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return window.text().ends_with("⛔ Bucle de minería terminado.\n"); }));
  rounds = 0;
  ASSERT_TRUE(drain_ui_queue());
  const size_t fds_before = open_descriptors();
  const std::string targets_before = descriptor_targets();
  const long long rss_before = resident_bytes();

  const auto started = std::chrono::steady_clock::now();
  QTest::mouseClick(window.find<QPushButton>("startMiningButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return rounds >= MINING_ROUNDS; }, 300s)) << rounds;
  QTest::mouseClick(window.find<QPushButton>("stopMiningButton"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return window.text().ends_with("⛔ Bucle de minería terminado.\n"); }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The node's side of the last connections closes a moment after the client's.
  wait_until([&] { return open_descriptors() <= fds_before; });
  const size_t fds_after = open_descriptors();
  const long long rss_after = resident_bytes();
  report("mining", rss_before, rss_after, fds_before, fds_after, window.log());
  std::printf("[soak] mining: %d rounds in %.1f s\n", rounds.load(), seconds);

  const std::string text = window.text();
  EXPECT_GE(count_of(text, "🔄 Sin bloque encontrado/turno PoF. Esperando...\n"), MINING_ROUNDS);
  EXPECT_EQ(fds_after, fds_before) << targets_before << "\n" << descriptor_targets();
  if (!SANITIZED) {
    EXPECT_LE(rss_after - rss_before, allowed_growth(window.log()));
  }
}

// The follower over a great many appended lines: every line shown once, in
// order; the worker's backlog is bounded, so memory grows only by the pane;
// its descriptor is closed at the stop.
TEST_F(Soak, TheFollowerOverManyAppendedLines) {
  const std::string log_path = node_log_with_a_line(home.path());
  OpenWindow window;
  auto* button = window.find<QPushButton>("tailButton");
  // A short run first: what the toolkit makes once per process for pieces
  // posted from another thread (an eventfd or two) is then in place before
  // the counts are taken.
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([] { return times_requested(Pause::tail_poll) >= 1; }));
  std::ofstream(log_path, std::ios::app) << "warm-up\n";
  ASSERT_TRUE(wait_until([&] { return window.text().find("warm-up\n") != std::string::npos; }));
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_FALSE(tailing_active());
  ASSERT_TRUE(drain_ui_queue());
  const size_t fds_before = open_descriptors();
  const std::string targets_before = descriptor_targets();
  const long long rss_before = resident_bytes();

  const int polls = times_requested(Pause::tail_poll);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(tailing_active());
  // The worker has opened the file and moved to its end before anything new
  // comes: its first poll comes after the move.
  ASSERT_TRUE(wait_until([&] { return times_requested(Pause::tail_poll) > polls; }));
  EXPECT_EQ(open_descriptors(), fds_before + 1);

  const auto started = std::chrono::steady_clock::now();
  std::thread writer = append_lines_in_blocks(log_path, LOG_LINES, [](std::string& block, int i) {
    char line[64];
    block.append(line, static_cast<size_t>(std::snprintf(line, sizeof line, "línea %07d del nodo\n", i)));
  });
  char last[64];
  std::snprintf(last, sizeof last, " | línea %07d del nodo\n", LOG_LINES - 1);
  const bool all_shown = wait_until(
      [&] {
        const LogPane* pane = window.log();
        return pane->model().store().line_count() >= 2 &&
               pane->store().line(pane->model().store().line_count() - 2).endsWith(QString::fromUtf8(last).chopped(1));
      },
      300s);
  writer.join();
  ASSERT_TRUE(all_shown);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_FALSE(tailing_active());
  wait_until([&] { return open_descriptors() <= fds_before; });
  const size_t fds_after = open_descriptors();
  const long long rss_after = resident_bytes();
  report("follower", rss_before, rss_after, fds_before, fds_after, window.log());
  std::printf("[soak] follower: %d lines in %.1f s\n", LOG_LINES, seconds);

  // The pane keeps its latest lines, at least its budget of them: those it
  // holds are the run's last ones, every one once and in order, each after
  // its own stamp.
  const LogPane* pane = window.log();
  const QString marker = QString::fromUtf8(" | línea ");
  qsizetype at = 0;
  while (at < pane->model().store().line_count() && !pane->store().line(at).contains(marker)) ++at;
  ASSERT_LT(at, pane->model().store().line_count());
  const int first = pane->store().line(at).mid(pane->store().line(at).indexOf(marker) + marker.size(), 7).toInt();
  EXPECT_GE(LOG_LINES - first, std::min<long>(LOG_LINES, PANE_KEEP_LINES - 1));
  int shown = first;
  char expected[64];
  for (; at < pane->model().store().line_count() && shown < LOG_LINES; ++at, ++shown) {
    const QString& line = pane->store().line(at);
    std::snprintf(expected, sizeof expected, " | línea %07d del nodo", shown);
    if (!line.endsWith(QString::fromUtf8(expected)) || line.size() != 22 + QString::fromUtf8(expected).size() - 3) {
      ADD_FAILURE() << "line " << shown << ": " << line.toStdString();
      break;
    }
  }
  EXPECT_EQ(shown, LOG_LINES);
  EXPECT_EQ(fds_after, fds_before) << targets_before << "\n" << descriptor_targets();
  if (!SANITIZED) {
    EXPECT_LE(rss_after - rss_before, allowed_growth(window.log()));
  }
}

// Long lines reach the pane's character budget long before its line budget:
// the pane then holds the latest lines that fit it, and the whole process
// stays well under 300 MB however many more such lines follow.
TEST_F(Soak, TheFollowerOverLongLinesKeepsToTheCharacterBudget) {
  constexpr int LINE_CHARACTERS = 4000;
  const int lines = SANITIZED ? 2000 : 40000;
  const std::string log_path = node_log_with_a_line(home.path());
  OpenWindow window;
  auto* button = window.find<QPushButton>("tailButton");
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(wait_until([] { return times_requested(Pause::tail_poll) >= 1; }));

  std::thread writer = append_lines_in_blocks(log_path, lines, [](std::string& block, int i) {
    char number[16];
    std::snprintf(number, sizeof number, "%07d ", i);
    block.append(number).append(LINE_CHARACTERS - 8, 'x').push_back('\n');
  });
  char last[16];
  std::snprintf(last, sizeof last, "%07d ", lines - 1);
  const bool all_shown = wait_until(
      [&] {
        const LogPane* pane = window.log();
        return pane->model().store().line_count() >= 2 && pane->store().line(pane->model().store().line_count() - 2).contains(QString::fromUtf8(last));
      },
      300s);
  writer.join();
  ASSERT_TRUE(all_shown);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_FALSE(tailing_active());
  const long long rss_after = resident_bytes();
  report("follower, long lines", 0, rss_after, 0, 0, window.log());

  const LogPane* pane = window.log();
  EXPECT_LE(pane->model().store().character_count(), PANE_KEEP_CHARACTERS);
  if (!SANITIZED) {
    // The budget holds: past it, whole lines of the run's end, in order.
    EXPECT_GE(pane->model().store().character_count(), PANE_KEEP_CHARACTERS - 2 * (LINE_CHARACTERS + 64));
    EXPECT_LT(rss_after, 300ll << 20);
  }
  int expected = -1;
  for (qsizetype at = 0; at + 1 < pane->model().store().line_count(); ++at) {
    const QString& line = pane->store().line(at);
    if (line.size() < LINE_CHARACTERS - 8) continue;  // the first lines, and the stamp of each piece's line
    const int number = line.right(LINE_CHARACTERS).left(7).toInt();
    if (expected >= 0 && number != expected) {
      ADD_FAILURE() << "line " << expected << " followed by " << number;
      break;
    }
    expected = number + 1;
  }
  EXPECT_EQ(expected, lines);
}

// ---------------------------------------------------------------------------
// Very large inputs for the follower

using LargeInputs = FollowerWindow;

// A line that never ends is not held whole: it is shown in pieces of at most
// the decoder's hold limit (plus one read), every byte arrives, in order, and
// the pane breaks it into lines of its limit. How long the window's turns
// last meanwhile is a benchmark figure.
TEST_F(LargeInputs, AFiftyMegabyteLineWithoutNewlineIsShownInBoundedPieces) {
  append_bytes(log_path(), "earlier\n");
  click();
  // The worker's first poll comes after its move to the end.
  ASSERT_TRUE(wait_until([] { return times_requested(Pause::tail_poll) >= 1; }));
  const size_t total = size_t{50} << 20;
  const std::string chunk(size_t{1} << 20, 'x');
  for (size_t written = 0; written < total; written += chunk.size()) append_bytes(log_path(), chunk);
  const auto without_breaks = [](std::string text) {
    std::erase(text, '\n');
    return text;
  };
  // The pane's own count is cheap; reading its text back is not.
  const auto everything_shown = [&] {
    return window->log()->model().store().character_count() >= static_cast<qsizetype>(total) &&
           without_breaks(shown_since_start(pane())).size() >= total;
  };
  // Only a hang takes this long.
  ASSERT_TRUE(wait_until(everything_shown, 300s));

  const std::string text = pane();
  std::vector<size_t> sizes;
  const std::string shown = without_breaks(shown_since_start(text, &sizes));
  EXPECT_EQ(shown.size(), total);
  EXPECT_EQ(shown.find_first_not_of('x'), std::string::npos);
  constexpr size_t MOST = LogDecoder::LINE_HOLD_LIMIT + 64 * 1024;
  EXPECT_GE(sizes.size(), total / MOST);
  for (size_t size : sizes) EXPECT_LE(size, MOST);
  // The pane lays the line out in pieces of its limit.
  qsizetype longest_piece = 0;
  for (qsizetype i = 0; i < window->log()->model().store().line_count(); ++i) {
    longest_piece = std::max(longest_piece, window->log()->store().line(i).size());
  }
  EXPECT_LE(longest_piece, static_cast<qsizetype>(PANE_LINE_LIMIT));
}

// A log that never ends (a link to /dev/zero) keeps the worker busy for ever:
// what it reads is shown, and a stop ends the run and closes the descriptor. How long the window's turns last while
// it streams is a benchmark figure.
TEST_F(LargeInputs, ALinkToDevZeroIsShownAndAStopClosesIt) {
  fs::create_symlink("/dev/zero", log_path());
  click();
  ASSERT_TRUE(tailing_active());
  ASSERT_TRUE(wait_until([&] { return descriptors_on("/dev/zero") >= 1; }));
  ASSERT_TRUE(wait_until([&] { return shown_since_start(pane()).size() > 0; }));
  clear_requested_waits();
  click();
  EXPECT_FALSE(tailing_active());
  EXPECT_EQ(window->find<QPushButton>("tailButton")->text().toStdString(), "START SCANNING LOGFILE");
  ASSERT_TRUE(wait_until([&] { return descriptors_on("/dev/zero") == 0; }));
  // The worker never polled: a source that never ends always has more.
  EXPECT_EQ(times_requested(Pause::tail_poll), 0);
}

}  // namespace
