// The debug-log follower against real files in a temporary HOME.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QPushButton>
#include <QString>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/durations.h"
#include "monitor/log_reader.h"
#include "monitor/tail.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string FFFD = "\xEF\xBF\xBD";
const std::string STOP_LINE = "⏹️ Detenido tail logfile.\n";

// ---------------------------------------------------------------------------
// Bytes to pieces

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

bool valid_utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8().toStdString() == text;
}

class LogDecoding : public ToolTest {};
class DetectDebugLog : public ToolTest {};

struct DecoderCase {
  const char* name;
  std::vector<std::string> feeds;
  std::vector<std::vector<std::string>> pieces;  // per feed
};

TEST_F(LogDecoding, GivesLinesWholeCharactersAndOneNewlinePerLineEnd) {
  const std::vector<DecoderCase> cases = {
      {"lines", {"a\nbc\n"}, {{"a\n", "bc\n"}}},
      {"line in two parts", {"abc", "def\n"}, {{"abc"}, {"def\n"}}},
      {"text after the last newline", {"a\nb"}, {{"a\n", "b"}}},
      {"CR LF", {"a\r\nb\r\n"}, {{"a\n", "b\n"}}},
      {"CR LF split across feeds", {"a\r", "\nb\n"}, {{"a\n"}, {"b\n"}}},
      {"CR, then LF alone much later", {"a\r", "", "\n", "b\n"}, {{"a\n"}, {}, {}, {"b\n"}}},
      {"lone CR", {"a\rb\n"}, {{"a\n", "b\n"}}},
      {"CR CR LF is two line ends", {"a\r\r\n"}, {{"a\n", "\n"}}},
      {"LF CR is two line ends", {"\n\r", "x"}, {{"\n", "\n"}, {"x"}}},
      {"empty lines", {"\n\n"}, {{"\n", "\n"}}},
      {"invalid byte, then goes on", {"a\xFF" "b\n", "c\n"}, {{"a" + FFFD + "b\n"}, {"c\n"}}},
      {"lone continuation bytes", {"\x80\xBF\n"}, {{FFFD + FFFD + "\n"}}},
      {"truncated sequence before ASCII is one U+FFFD", {"\xE2\x82" "A"}, {{FFFD + "A"}}},
      {"truncated sequence before a newline", {"\xE2\n"}, {{FFFD + "\n"}}},
      {"overlong form", {"\xC0\xAF\xE0\x80\x80"}, {{FFFD + FFFD + FFFD + FFFD + FFFD}}},
      {"surrogate", {"\xED\xA0\x80"}, {{FFFD + FFFD + FFFD}}},
      {"above U+10FFFF", {"\xF4\x90\x80\x80" "\xF5"}, {{FFFD + FFFD + FFFD + FFFD + FFFD}}},
      {"F0 then a byte that cannot follow it", {"\xF0\x80"}, {{FFFD + FFFD}}},
      {"two-byte character split", {"\xC3", "\xA9\n"}, {{}, {"é\n"}}},
      {"text then a split character", {"ab\xE2\x82", "\xAC\n"}, {{"ab"}, {"€\n"}}},
      {"emoji split 1 + 3", {"\xF0", "\x9F\x98\x80\n"}, {{}, {"😀\n"}}},
      {"emoji split byte by byte", {"\xF0", "\x9F", "\x98", "\x80"}, {{}, {}, {}, {"😀"}}},
      {"split sequence that turns out invalid", {"\xE2\x82", "(\n"}, {{}, {FFFD + "(\n"}}},
      {"CR, then a split character", {"\r\xE2", "\x82\xAC"}, {{"\n"}, {"€"}}},
      {"NUL and control characters kept", {std::string("a\0\t\x1B[0m\n", 8)}, {{std::string("a\0\t\x1B[0m\n", 8)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDecoder decoder;
    ASSERT_EQ(c.feeds.size(), c.pieces.size());
    for (size_t i = 0; i < c.feeds.size(); ++i) EXPECT_EQ(decoder.feed(c.feeds[i]), c.pieces[i]) << "feed " << i;
  }
}

TEST_F(LogDecoding, KeepsALineCutByAFullBufferUntilItsEndComes) {
  LogDecoder decoder;
  EXPECT_EQ(decoder.feed("one\ntw", true), std::vector<std::string>{"one\n"});
  EXPECT_EQ(decoder.feed("o\nthr", true), std::vector<std::string>{"two\n"});
  // Nothing more came: the text so far is a piece of its own.
  EXPECT_EQ(decoder.feed("", false), std::vector<std::string>{"thr"});
  EXPECT_EQ(decoder.feed("ee\n", false), std::vector<std::string>{"ee\n"});

  // A line that never ends is not held without bound.
  const std::string endless(LogDecoder::LINE_HOLD_LIMIT, 'z');
  EXPECT_EQ(decoder.feed(endless, true).size(), 1u);
}

// The follower moves to another file (or back to the start of a shrunk one):
// what the old bytes left open ends there, and the new bytes start afresh.
TEST_F(LogDecoding, FinishGivesWhatIsHeldAndStartsAfresh) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> finished;
    std::string after;
    std::vector<std::string> after_pieces;
  };
  const std::vector<Case> cases = {
      {"a character left open is one U+FFFD", "a\xE2\x82", {"a" + FFFD}, "\xAC\n", {FFFD + "\n"}},
      {"a CR's LF in the new text is a line end of its own", "x\r", {}, "\ny\n", {"\n", "y\n"}},
      {"a line held for a full buffer is given", "abc", {"abc"}, "def\n", {"def\n"}},
      {"nothing held gives nothing", "line\n", {}, "next\n", {"next\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDecoder decoder;
    decoder.feed(c.before, true);
    EXPECT_EQ(decoder.finish(), c.finished);
    EXPECT_TRUE(decoder.held_bytes().empty());
    EXPECT_EQ(decoder.feed(c.after), c.after_pieces);
  }
}

// However the bytes are cut into feeds, the text is the same, and no piece
// holds part of a character or a raw CR.
TEST_F(LogDecoding, SplittingTheBytesDifferentlyGivesTheSameText) {
  const std::vector<std::string> atoms = {"a", "\n", "\r", "\xC3", "\xA9", "\xE2", "\x82", "\xAC", "\xF0",
                                          "\x9F", "\x98", "\x80", "\xED", "\xA0", "\xF4", "\x90", "\xFF", "\xC0"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    const int length = std::uniform_int_distribution<int>(0, 60)(random);
    for (int i = 0; i < length; ++i) bytes += atoms[random() % atoms.size()];
    bytes += "\x01";  // ends any held sequence, so both sides show everything

    LogDecoder whole;
    const std::string expected = joined(whole.feed(bytes));

    LogDecoder cut;
    std::string text;
    for (size_t at = 0; at < bytes.size();) {
      const size_t size = std::min<size_t>(random() % 5, bytes.size() - at);
      for (const auto& piece : cut.feed(std::string_view(bytes).substr(at, size), random() % 2 == 0)) {
        EXPECT_FALSE(piece.empty());
        EXPECT_TRUE(valid_utf8(piece)) << "piece splits a character";
        EXPECT_EQ(piece.find('\r'), std::string::npos);
        const size_t newline = piece.find('\n');
        EXPECT_TRUE(newline == std::string::npos || newline == piece.size() - 1);
        text += piece;
      }
      at += size;
    }
    text += joined(cut.feed("", false));
    ASSERT_EQ(text, expected) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Choosing the file

struct CandidateCase {
  const char* name;
  std::vector<std::string> files;        // under the data directory
  std::vector<std::string> directories;  // under the data directory
  std::string expected;
};

TEST_F(DetectDebugLog, TakesTheFirstCandidateThatExists) {
  const std::vector<CandidateCase> cases = {
      {"none exists", {}, {}, "testnet3/debug.log"},
      {"regtest before logs", {"regtest/debug.log", "logs/debug.log"}, {}, "regtest/debug.log"},
      {"directory itself before logs", {"debug.log", "logs/debug.log"}, {}, "debug.log"},
      {"only logs", {"logs/debug.log"}, {}, "logs/debug.log"},
      {"testnet3 before all", {"regtest/debug.log", "debug.log", "logs/debug.log", "testnet3/debug.log"}, {},
       "testnet3/debug.log"},
      {"any kind of entry counts", {"regtest/debug.log"}, {"testnet3/debug.log"}, "testnet3/debug.log"},
      {"an empty subdirectory is not the file", {"logs/debug.log"}, {"testnet3", "regtest"}, "logs/debug.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string data_dir = home.path() + "/.verivore";
    for (const auto& file : c.files) {
      fs::create_directories(fs::path(data_dir + "/" + file).parent_path());
      std::ofstream(data_dir + "/" + file) << "x\n";
    }
    for (const auto& directory : c.directories) fs::create_directories(data_dir + "/" + directory);
    EXPECT_EQ(detect_debug_log(), data_dir + "/" + c.expected);
  }
}

TEST_F(DetectDebugLog, FallsBackToHomeWhenTheDataDirectoryCannotBeMade) {
  std::ofstream(home.path() + "/plain-file") << "x";
  const std::string unusable_home = home.path() + "/plain-file/home";
  setenv("HOME", unusable_home.c_str(), 1);
  testing::internal::CaptureStdout();
  const std::string chosen = detect_debug_log();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(chosen, unusable_home + "/testnet3/debug.log");
}

// ---------------------------------------------------------------------------
// Following, through the real button


constexpr size_t STAMP_SIZE = 22;  // "YYYY-MM-DD HH:MM:SS | "

struct Piece {
  std::string stamp;
  std::string text;
};

// The pieces after the latest start line, each "{stamp} | {text}".
std::vector<Piece> pieces_after_start(const std::string& pane, bool* well_formed = nullptr) {
  const std::string start = "🔎 Iniciado tail -> ";
  std::vector<Piece> pieces;
  const size_t start_at = pane.rfind(start);
  if (start_at == std::string::npos) return pieces;
  size_t at = pane.find('\n', start_at) + 1;
  if (well_formed != nullptr) *well_formed = at == pane.size() || is_stamp_at(pane, at);
  while (at < pane.size() && is_stamp_at(pane, at)) {
    size_t next = at + STAMP_SIZE;
    while (next < pane.size() && !is_stamp_at(pane, next)) ++next;
    pieces.push_back({pane.substr(at, 19), pane.substr(at + STAMP_SIZE, next - at - STAMP_SIZE)});
    at = next;
  }
  return pieces;
}

std::vector<std::string> texts(const std::vector<Piece>& pieces) {
  std::vector<std::string> result;
  for (const auto& piece : pieces) result.push_back(piece.text);
  return result;
}

off_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The read positions of this process's read-only descriptors of a file (the
// followers'), found through /proc; `opened_as` is the file's name at open.
std::vector<off_t> reader_positions(const std::string& opened_as) {
  std::vector<off_t> positions;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    if (link_error || (target != opened_as && target != opened_as + " (deleted)")) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    long long pos = -1, flags = -1;
    while (info >> key) {
      if (key == "pos:") info >> pos;
      else if (key == "flags:") info >> std::oct >> flags >> std::dec;
    }
    if (pos >= 0 && flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) positions.push_back(pos);
  }
  return positions;
}

// The follower's fixture with the steps its own tests share.
class TailTest : public FollowerWindow {
 protected:
  // Never empty, so that the follower's move to the end can be seen.
  void create_log(const std::string& content) {
    fs::create_directories(data_dir() + "/testnet3");
    std::ofstream(log_path(), std::ios::binary) << "earlier\n" << content;
  }

  // Starts following and waits until the worker has moved to the end of the
  // file: what is written from then on is new.
  void start(const std::string& path = {}) {
    click();
    wait_read_all(path.empty() ? log_path() : path);
  }

  // Waits until the follower has read everything in the file.
  void wait_read_all(const std::string& opened_as) {
    const std::string& path = opened_as;
    ASSERT_TRUE(wait_until([&] {
      const auto positions = reader_positions(path);
      return positions.size() == 1 && positions[0] == file_size(path);
    }));
  }

  void write_and_wait_read(const std::string& bytes) {
    append_bytes(log_path(), bytes);
    wait_read_all(log_path());
  }

  bool shows_pieces(size_t count) { return pieces_after_start(pane()).size() >= count; }

  // Lets the follower, held in its poll wait, poll once more, and waits until
  // it waits again: it has read what the file held, and what it posted has
  // been shown.
  static void poll_once() {
    const int polls = times_requested(Pause::tail_poll);
    release_pause(Pause::tail_poll);
    ASSERT_TRUE(wait_until([&] { return times_requested(Pause::tail_poll) > polls; }));
    ASSERT_TRUE(wait_for_held(Pause::tail_poll));
  }

  void expect_button(const char* label, const char* colour) {
    EXPECT_EQ(button()->text().toStdString(), label);
    EXPECT_TRUE(button()->styleSheet().contains(QString("color: ") + colour)) << button()->styleSheet().toStdString();
  }

  // Two more polls of the follower that found nothing: whatever the file held
  // has been read and posted by then, and the posted pieces have run.
  static void let_it_poll() {
    const int polls = times_requested(Pause::tail_poll);
    ASSERT_TRUE(wait_until([&] { return times_requested(Pause::tail_poll) >= polls + 2; }));
    ASSERT_TRUE(drain_ui_queue());
  }
};

TEST_F(TailTest, StartsOnTheFirstCandidateCreatingItAndStopsOnTheNextClick) {
  // The follower makes the directories as well as the file.
  fs::remove_all(data_dir());
  expect_button("START SCANNING LOGFILE", "#00FFBF");
  start();
  EXPECT_TRUE(tailing_active());
  EXPECT_EQ(TAIL_FILE_PATH(), log_path());
  expect_button("STOP SCANNING LOGFILE", "#FF0000");
  EXPECT_NE(pane().find("🔎 Iniciado tail -> " + log_path() + "\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(log_path()));
  EXPECT_EQ(file_size(log_path()), 0);

  click();
  EXPECT_FALSE(tailing_active());
  expect_button("START SCANNING LOGFILE", "#00FFBF");
  EXPECT_TRUE(pane().ends_with(STOP_LINE));
  EXPECT_EQ(TAIL_FILE_PATH(), log_path());  // stays after the stop
}

TEST_F(TailTest, FollowsTheEarlierOfTwoCandidates) {
  for (const char* file : {"regtest/debug.log", "logs/debug.log"}) {
    fs::create_directories(fs::path(data_dir() + "/" + file).parent_path());
    std::ofstream(data_dir() + "/" + file) << "before\n";
  }
  const std::string regtest = data_dir() + "/regtest/debug.log";
  start(regtest);
  EXPECT_NE(pane().find("🔎 Iniciado tail -> " + regtest + "\n"), std::string::npos);
  append_bytes(data_dir() + "/logs/debug.log", "from logs\n");
  append_bytes(regtest, "from regtest\n");
  ASSERT_TRUE(wait_until([&] { return shows_pieces(1); }));
  let_it_poll();
  EXPECT_EQ(texts(pieces_after_start(pane())), std::vector<std::string>{"from regtest\n"});
}

struct ContentCase {
  const char* name;
  std::string before_start;
  std::vector<std::string> writes;  // each read by the follower before the next
  std::vector<std::string> pieces;
};

TEST_F(TailTest, ShowsWhatIsWrittenAfterTheStartPieceByPiece) {
  const std::vector<ContentCase> cases = {
      {"earlier lines never shown, a new one once", "old 2\nunfinished", {"new\n"}, {"new\n"}},
      {"line in two parts", "", {"abc", "def\n"}, {"abc", "def\n"}},
      {"invalid bytes, then following goes on", "", {"a\xFF\xFE" "b\n", "next\n"}, {"a" + FFFD + FFFD + "b\n", "next\n"}},
      {"character split across writes", "", {"x\xE2\x82", "\xAC y\n"}, {"x", "€ y\n"}},
      {"emoji split 1 + 3", "", {"\xF0", "\x9F\x98\x80\n"}, {"😀\n"}},
      {"CR LF and lone CR", "", {"a\r\nb\rc\n"}, {"a\n", "b\n", "c\n"}},
      {"CR at the end, LF later", "", {"d\r", "\ne\n"}, {"d\n", "e\n"}},
      {"markup shown as text", "", {"<b>bold</b> &amp; <a href='x'>x</a>\n"}, {"<b>bold</b> &amp; <a href='x'>x</a>\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    create_log(c.before_start);
    start();
    for (const auto& bytes : c.writes) write_and_wait_read(bytes);
    ASSERT_TRUE(wait_until([&] { return shows_pieces(c.pieces.size()); }));
    let_it_poll();
    bool well_formed = false;
    EXPECT_EQ(texts(pieces_after_start(pane(), &well_formed)), c.pieces);
    EXPECT_TRUE(well_formed) << pane();
    click();
    ASSERT_FALSE(tailing_active());
  }
}

TEST_F(TailTest, StampsEachPieceWithTheLocalTimeItIsShown) {
  create_log("");
  start();
  const std::string before = local_now();
  append_bytes(log_path(), "hello\n");
  ASSERT_TRUE(wait_until([&] { return shows_pieces(1); }));
  const std::string after = local_now();
  const auto pieces = pieces_after_start(pane());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_GE(pieces[0].stamp, before);
  EXPECT_LE(pieces[0].stamp, after);
  EXPECT_TRUE(pane().ends_with(pieces[0].stamp + " | hello\n"));
}

// Every line of a burst arrives once and in order, also lines that a read's
// buffer cuts in two.
TEST_F(TailTest, KeepsUpWithABurstOfLines) {
  // The burst is written while the worker waits, so no read sees half of it.
  hold_pause(Pause::tail_poll);
  create_log("");
  start();
  ASSERT_TRUE(wait_for_held(Pause::tail_poll));
  std::string burst;
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) {
    lines.push_back("2024-06-11T10:00:00Z ThreadRPCServer method=getblockcount line " + std::to_string(i) + "\n");
    burst += lines.back();
  }
  append_bytes(log_path(), burst);
  release_pause(Pause::tail_poll);
  ASSERT_TRUE(wait_until([&] { return shows_pieces(lines.size()); }));
  EXPECT_EQ(texts(pieces_after_start(pane())), lines);
}

struct FollowNameCase {
  const char* name;
  // Done to the log while the follower waits; `old_file` is open for
  // appending on the file followed so far.
  std::function<void(int old_file)> change;
  // Done once the follower has seen the change.
  std::function<void(int old_file)> after;
  std::vector<std::string> pieces;
};

// The log is followed by its name, as tail -F does: a shrunk log, or a new
// file at the path, is read from its start; the old file is read to its end
// until the follower sees the new one, and not after; no line comes twice.
TEST_F(TailTest, FollowsTheLogByItsName) {
  const std::string rotated = log_path() + ".1";
  const auto write_to = [](int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto create_new = [&] { append_bytes(log_path(), "new 1\nnew 2\n"); };
  const auto after_switch = [&](int old_file) {
    write_to(old_file, "old, after the switch\n");
    append_bytes(log_path(), "after\n");
  };
  const std::vector<std::string> rotation = {"first\n", "second\n", "old tail\n", "new 1\n", "new 2\n", "after\n"};
  const std::vector<FollowNameCase> cases = {
      {"truncated, as a node cuts its log at start",
       [&](int) {
         fs::resize_file(log_path(), 0);
         append_bytes(log_path(), "cut 1\ncut 2\n");  // still shorter than what was read
       },
       [&](int) { append_bytes(log_path(), "after\n"); },
       {"first\n", "second\n", "cut 1\n", "cut 2\n", "after\n"}},
      {"renamed and created anew (a rotation)",
       [&](int old_file) {
         fs::rename(log_path(), rotated);
         write_to(old_file, "old tail\n");
         create_new();
       },
       after_switch, rotation},
      {"deleted and created anew",
       [&](int old_file) {
         fs::remove(log_path());
         write_to(old_file, "old tail\n");
         create_new();
       },
       after_switch, rotation},
      {"deleted, created anew only after a poll",
       [&](int old_file) {
         fs::remove(log_path());
         poll_once();
         write_to(old_file, "old tail\n");
         create_new();
       },
       after_switch, rotation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold_pause(Pause::tail_poll);
    create_log("");
    start();
    ASSERT_TRUE(wait_for_held(Pause::tail_poll));
    const int old_file = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(old_file, 0);
    write_to(old_file, "first\nsecond\n");
    poll_once();
    c.change(old_file);
    poll_once();
    c.after(old_file);
    poll_once();
    EXPECT_EQ(texts(pieces_after_start(pane())), c.pieces);
    // The follower holds the file at the path alone, read to its end.
    EXPECT_EQ(reader_positions(log_path()), std::vector<off_t>{file_size(log_path())});
    EXPECT_TRUE(reader_positions(rotated).empty());

    ::close(old_file);
    stop_holding(Pause::tail_poll);
    click();
    ASSERT_FALSE(tailing_active());
    fs::remove(rotated);
  }
}

struct FailureCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  bool needs_unprivileged;
};

TEST_F(TailTest, AFileThatCannotBeReadGivesTheDialogUntilTheNextClick) {
  const std::vector<FailureCase> cases = {
      {"a directory", [](const std::string& path) { fs::create_directories(path); }, false},
      {"a socket",
       [](const std::string& path) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       false},
      {"no right to read",
       [](const std::string& path) {
         std::ofstream(path) << "secret\n";
         fs::permissions(path, fs::perms::none);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root reads anything
    // A short data directory: a socket's path has a small limit.
    fs::create_directories(data_dir() + "/testnet3");
    fs::remove_all(log_path());
    c.make(log_path());

    queue_dialog_answer();
    click();
    std::vector<DialogRecord> shown;
    ASSERT_TRUE(wait_until([&] {
      for (auto& record : take_answered_dialogs()) shown.push_back(record);
      return !shown.empty();
    }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::error);
    EXPECT_EQ(shown[0].title, "Error tail logfile");
    EXPECT_TRUE(shown[0].text.starts_with("No se pudo leer el fichero de log: ")) << shown[0].text;
    EXPECT_NE(shown[0].text.find(log_path()), std::string::npos) << shown[0].text;
    // Failed: the button keeps its following look until the next click.
    EXPECT_TRUE(tailing_active());
    expect_button("STOP SCANNING LOGFILE", "#FF0000");

    // The worker has ended (or is ending), so the stop does not use up its checks.
    set_duration(Pause::tail_stop_check, 100ms);
    clear_requested_waits();
    click();
    EXPECT_LT(times_requested(Pause::tail_stop_check), 10);
    EXPECT_FALSE(tailing_active());
    expect_button("START SCANNING LOGFILE", "#00FFBF");
    EXPECT_TRUE(pane().ends_with(STOP_LINE));
    shorten_durations();
  }
}

// The worker is in its poll wait at the stop: the stop checks until the
// worker has ended, so its file is closed when the click returns.
TEST_F(TailTest, AStopWhileQuietWaitsForTheWorkerToEnd) {
  restore_durations();
  record_waits();
  hold_pause(Pause::tail_poll);
  hold_pause(Pause::tail_stop_check);
  create_log("");
  start();
  ASSERT_TRUE(wait_for_held(Pause::tail_poll));
  // While the stop is in its first check the worker's wait ends; once the
  // worker has closed its file, the checks go on as in the product.
  std::atomic<bool> stopped{false};
  std::thread helper([&] {
    while (!stopped && held_waits(Pause::tail_stop_check) == 0) std::this_thread::yield();
    release_pause(Pause::tail_poll);
    while (!stopped && !reader_positions(log_path()).empty()) std::this_thread::yield();
    stop_holding(Pause::tail_stop_check);
  });
  click();
  stopped = true;
  helper.join();
  EXPECT_TRUE(reader_positions(log_path()).empty());
  EXPECT_FALSE(tailing_active());
  EXPECT_TRUE(pane().ends_with(STOP_LINE));
  const int checks = times_requested(Pause::tail_stop_check);
  EXPECT_GE(checks, 1);
  EXPECT_LT(checks, 10);
  for (const RequestedWait& asked : requested_waits()) {
    if (asked.pause == Pause::tail_stop_check) {
      EXPECT_EQ(asked.value, 100ms);
    } else if (asked.pause == Pause::tail_poll) {
      EXPECT_EQ(asked.value, 500ms);
    }
  }
}

// The stop's wait gives up while the old worker still sleeps; the new start
// must leave that worker stopped for good.
TEST_F(TailTest, AStopThenAStartAtOnceLeavesOnlyTheNewRunReading) {
  hold_pause(Pause::tail_poll);
  set_duration(Pause::tail_stop_check, 0ms);
  create_log("");
  start();
  ASSERT_TRUE(wait_for_held(Pause::tail_poll));
  click();
  append_bytes(log_path(), "between the runs\n");
  click();
  ASSERT_TRUE(tailing_active());
  // Two workers now have the file open; the new one has moved to its end.
  ASSERT_TRUE(wait_until([&] {
    const auto positions = reader_positions(log_path());
    return positions.size() == 2 && (positions[0] == file_size(log_path()) || positions[1] == file_size(log_path()));
  }));
  ASSERT_TRUE(wait_for_held(Pause::tail_poll, 2));
  append_bytes(log_path(), "after the new start\n");
  // The old worker wakes up, finds its run ended and closes its file; the
  // new one reads the line and goes back to its wait.
  release_pause(Pause::tail_poll);
  ASSERT_TRUE(wait_until([&] { return reader_positions(log_path()).size() == 1 && shows_pieces(1); }));
  ASSERT_TRUE(wait_for_held(Pause::tail_poll));
  ASSERT_TRUE(drain_ui_queue());
  EXPECT_EQ(texts(pieces_after_start(pane())), std::vector<std::string>{"after the new start\n"});
}

TEST_F(TailTest, PiecesQueuedAtTheStopComeAfterTheStopLine) {
  hold_pause(Pause::tail_poll);
  create_log("");
  start();
  ASSERT_TRUE(wait_for_held(Pause::tail_poll));
  const int polls = times_requested(Pause::tail_poll);
  append_bytes(log_path(), "late line\n");
  release_pause(Pause::tail_poll);
  // The worker reads and posts the line, then waits again; the UI thread has
  // not run the piece meanwhile. Only a hang takes a minute.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (times_requested(Pause::tail_poll) < polls + 1 || held_waits(Pause::tail_poll) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::yield();
  }
  EXPECT_EQ(pane().find("late line"), std::string::npos);
  stop_holding(Pause::tail_poll);
  click();
  ASSERT_TRUE(wait_until([&] { return pane().find("late line") != std::string::npos; }));
  const std::string text = pane();
  const size_t stop_at = text.find(STOP_LINE);
  ASSERT_NE(stop_at, std::string::npos);
  EXPECT_TRUE(is_stamp_at(text, stop_at + STOP_LINE.size())) << text;
  EXPECT_TRUE(text.ends_with(" | late line\n"));
}

TEST_F(TailTest, ClosingTheWindowWhileFollowingLeavesTheFollowerRunning) {
  create_log("");
  start();
  write_and_wait_read("one\n");
  ASSERT_TRUE(wait_until([&] { return shows_pieces(1); }));
  window.reset();
  // The worker goes on; what it posts for the closed window is dropped.
  write_and_wait_read("two\n");
  let_it_poll();
  EXPECT_TRUE(tailing_active());

  window = std::make_unique<OpenWindow>();
  click();
  EXPECT_FALSE(tailing_active());
  EXPECT_TRUE(reader_positions(log_path()).empty());
}

// A 2 GB log (sparse: it costs no disk) is not read at the start: nothing
// written before the click is shown, only what comes after it.
TEST_F(TailTest, ATwoGigabyteLogIsFollowedFromItsEnd) {
  {
    const int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "old line\n", 9, 0), 9);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  click();
  ASSERT_TRUE(tailing_active());
  // The worker's first poll comes after its move to the end.
  ASSERT_TRUE(wait_until([] { return times_requested(Pause::tail_poll) >= 1; }));
  append_bytes(log_path(), "new line\n");
  ASSERT_TRUE(wait_until([&] { return shown_since_start(pane()) == "new line\n"; })) << shown_since_start(pane()).size();
  EXPECT_EQ(pane().find("old line"), std::string::npos);
}

// A FIFO at the log's place has no writer: opening and reading it must never
// hold the UI thread (the clicks return), and what a writer later sends is
// shown; the stop closes it.
TEST_F(TailTest, AFifoAtTheLogPathNeverHoldsTheUiThread) {
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0644), 0);
  click();
  ASSERT_TRUE(tailing_active());
  ASSERT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 1; }));

  std::thread writer([path = log_path()] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string line = "por la tubería\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  });
  writer.join();
  ASSERT_TRUE(wait_until([&] { return shown_since_start(pane()) == "por la tubería\n"; }));
  click();
  EXPECT_FALSE(tailing_active());
  ASSERT_TRUE(wait_until([&] { return descriptors_on(log_path()) == 0; }));
}

}  // namespace
