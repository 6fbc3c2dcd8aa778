// Outside text on the console: what could drive a terminal is shown escaped,
// everything else as it is. And the write of a whole buffer under them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/durations.h"
#include "base/write_all.h"
#include "support/helpers.h"

TEST(ConsoleEscape, ShowsControlsSeparatorsAndBrokenBytesEscaped) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain text", "Altura 7", "Altura 7"},
      {"accents and emoji", "ñandú 🎉 ⛏️ €", "ñandú 🎉 ⛏️ €"},
      {"tab and backslash", "a\tb\\x1b", "a\tb\\x1b"},
      {"a fake line of ours", "\n[OK] fake", "\\x0a[OK] fake"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"a title set by OSC", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"a screen cleared by CSI", "\x1b[2J", "\\x1b[2J"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 controls", "\xc2\x9b" "2J \xc2\x85 \xc2\x80", "\\u009b2J \\u0085 \\u0080"},
      {"the first character past C1", "\xc2\xa0", "\xc2\xa0"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
      {"a lone continuation byte", "a\x80" "b", "a\\x80b"},
      {"a sequence cut short", "\xe2\x82", "\\xe2\\x82"},
      {"a sequence cut short by an ASCII byte", "\xe2\x82" "a", "\\xe2\\x82a"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"bytes never in UTF-8", "\xfe\xff", "\\xfe\\xff"},
      {"a right-to-left override", "abc\u202Etxt.exe", "abc\\u202etxt.exe"},
      {"embeddings, overrides and their end", "\u202A\u202B\u202C\u202D", "\\u202a\\u202b\\u202c\\u202d"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"direction marks", "\u200E\u200F\u061C", "\\u200e\\u200f\\u061c"},
      {"zero-width characters", "a\u200Bb\u200Cc\u200Dd\u2060e\uFEFF", "a\\u200bb\\u200cc\\u200dd\\u2060e\\ufeff"},
      {"neighbours of those kept", "\u200A\u2010\u202F\u2065\u206A\uFEFE", "\u200A\u2010\u202F\u2065\u206A\uFEFE"},
      {"right-to-left letters kept", "ארנק محفظة", "ארנק محفظة"},
  };
  for (const Case& c : cases) EXPECT_EQ(console_escape(c.text), c.shown) << c.what;
}

// In dialogs only what changes direction or shows nothing is escaped; line
// breaks, controls and bytes that are not UTF-8 are the dialog's own business.
TEST(EscapeInvisible, EscapesOnlyDirectionChangingAndInvisibleCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"an ordinary name", "mi wallet ñandú 🎉", "mi wallet ñandú 🎉"},
      {"right-to-left letters", "ארנק محفظة", "ארנק محفظة"},
      {"lines and controls", "a\nb\tc\x1b[2J\u2028", "a\nb\tc\x1b[2J\u2028"},
      {"broken bytes", "a\xe2\x80" "b\xff", "a\xe2\x80" "b\xff"},
      {"an override", "abc\u202Etxt.exe", "abc\\u202etxt.exe"},
      {"isolates and marks", "\u2066x\u2069\u200F\u061C", "\\u2066x\\u2069\\u200f\\u061c"},
      {"zero-width characters", "a\u200Bb\u2060\uFEFF", "a\\u200bb\\u2060\\ufeff"},
      {"joiners of an emoji family and of a Persian word", "👨‍👩‍👧 می‌خواهم", "👨‍👩‍👧 می‌خواهم"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_invisible(c.text), c.shown) << c.what;
}

TEST(WriteAll, WritesEveryByteAndGivesZero) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(got));
  });
  EXPECT_EQ(write_all(ends[1], data), 0);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(received, data);
}

// A pipe nobody reads takes what fits and then refuses: the loop goes on past
// the partial write, gives the refusal's errno, and what went in stays in.
TEST(WriteAll, GivesTheErrnoOfTheWriteThatFailed) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string data(static_cast<size_t>(capacity) * 2, 'x');
  EXPECT_EQ(write_all(ends[1], data), EAGAIN);
  std::string received(data.size(), '\0');
  EXPECT_EQ(::read(ends[0], received.data(), received.size()), capacity);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
}

// A terminal that stops reading holds no caller: the lines wait for it up to
// the queue's bound, the rest are dropped, and once it reads again it gets
// the waiting lines and then one line that says how many were dropped.
TEST(ConsoleQueue, AStoppedTerminalHoldsNoCallerAndLearnsHowManyLinesWereDropped) {
  const size_t dropped = 5;
  std::string expected;
  std::string out;
  {
    StoppedTerminal terminal;
    for (size_t i = 0; i < CONSOLE_QUEUE_LINES + dropped; ++i) {
      const std::string line = "línea " + std::to_string(i);
      // A write that waited for the terminal would hang here.
      console_line(line);
      if (i < CONSOLE_QUEUE_LINES) expected += line + "\n";
    }
    out = terminal.read_until("no las aceptaba.\n");
  }
  expected += "⚠️ Se descartaron 5 líneas de la consola: la terminal no las aceptaba.\n";
  EXPECT_EQ(out, expected);
}

// At its end the process waits for the waiting lines, but no longer than its
// limit when the terminal stays stopped.
TEST(ConsoleQueue, TheEndWaitsForWaitingLinesAtMostForItsLimit) {
  using namespace std::chrono_literals;
  set_duration(Pause::console_drain, 20ms);
  record_waits();
  bool drained_while_stopped = true;
  std::string out;
  {
    StoppedTerminal terminal;
    console_line("primera");
    console_error("en error");  // another stream: not held up by this one
    console_line("segunda");
    drained_while_stopped = drain_console();
    out = terminal.read_until("segunda\n");
  }
  EXPECT_FALSE(drained_while_stopped);
  EXPECT_EQ(out, "primera\nsegunda\n");
  EXPECT_TRUE(drain_console());
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::console_drain, WaitKind::limit, 20ms},
                                                           {Pause::console_drain, WaitKind::limit, 20ms}}));
  restore_durations();
}
