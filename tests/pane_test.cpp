// The log pane's bounds: what it keeps once past its budget of lines, where
// the view stays while old lines go, and the order of a piece shown over
// several turns against appends made on the UI thread meanwhile.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <string>
#include <thread>

#include "support/gui_helpers.h"
#include "support/tool_test.h"
#include "ui/ui.h"

using namespace std::chrono_literals;

namespace {

// A budget of lines for one test; the product's own comes back after it.
class PaneBudget {
 public:
  explicit PaneBudget(long lines) { set_pane_budget(lines); }
  ~PaneBudget() { set_pane_budget(PANE_KEEP_LINES); }
};

std::string numbered(long i) { return "line " + std::to_string(i) + "\n"; }

// The text of the pane's last line that has its newline.
std::string last_full_line(QPlainTextEdit* pane) {
  return pane->document()->lastBlock().previous().text().toStdString() + "\n";
}

// The text of the line at the top of the pane's view.
QString top_line(QPlainTextEdit* pane) { return pane->cursorForPosition(QPoint(1, 1)).block().text(); }

// Each test starts from a fresh pane and the tool's state as a new process has it.
using PaneMemory = ToolTest;
using PaneView = ToolTest;
using PieceOrder = ToolTest;

}  // namespace

// Past its budget the pane drops its oldest lines and keeps at least the
// budget of the latest, every one of them, in order, whether the lines came
// queued from a worker or straight from the UI thread.
TEST_F(PaneMemory, KeepsTheLatestLinesOfItsBudgetInOrder) {
  constexpr long BUDGET = 20'000;
  struct Case {
    const char* what;
    bool from_worker;
    long lines;
  };
  const Case cases[] = {{"queued from a worker", true, 300'000}, {"on the UI thread", false, 60'000}};
  for (const Case& c : cases) {
    PaneBudget budget(BUDGET);
    OpenWindow window;
    QPlainTextEdit* pane = window.log();
    auto append_all = [&] {
      for (long i = 0; i < c.lines; ++i) {
        if (i % 3 == 0) append_log(pane, numbered(i));
        else append_log_no_scroll(pane, numbered(i));
      }
    };
    if (c.from_worker) std::thread(append_all).join();
    else append_all();
    // Everything shown, and the pane within its budget and the tenth it may
    // pass it by.
    ASSERT_TRUE(wait_until([&] {
      return last_full_line(pane) == numbered(c.lines - 1) && pane->document()->blockCount() <= BUDGET + BUDGET / 10;
    }, 120s)) << c.what << ": " << pane->document()->blockCount() << " lines";

    const std::string text = window.text();
    const long kept = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_GE(kept + 1, BUDGET) << c.what;  // the last, empty line counts as one
    EXPECT_EQ(text.find("KADRIM Miner Tool ready."), std::string::npos) << c.what;
    EXPECT_EQ(text.find(numbered(0)), std::string::npos) << c.what;
    // The lines kept are the latest, each once and in order.
    const long first = c.lines - kept;
    size_t at = 0;
    for (long i = first; i < c.lines; ++i) {
      const std::string line = numbered(i);
      ASSERT_EQ(text.compare(at, line.size(), line), 0) << c.what << ": line " << i;
      at += line.size();
    }
    EXPECT_EQ(at, text.size()) << c.what;
  }
}

// The tool only appends: Ctrl+Z must not take log text away. The pane stays
// an editable text area all the same.
TEST_F(PaneMemory, KeepsNoUndoHistoryAndStaysEditable) {
  OpenWindow window;
  QPlainTextEdit* pane = window.log();
  append_log(pane, "log line\n");
  EXPECT_FALSE(pane->isUndoRedoEnabled());
  pane->moveCursor(QTextCursor::End);
  QTest::keyClicks(pane, "typed");
  const std::string typed = window.text();
  EXPECT_TRUE(typed.ends_with("log line\ntyped")) << typed;
  QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(window.text(), typed);
}

// Old lines going at the top move neither a view the user scrolled up, which
// keeps showing the same line, nor a view that follows the end.
TEST_F(PaneView, StaysOnItsLineOrAtTheEndWhileOldLinesGo) {
  constexpr long BUDGET = 2'000;
  PaneBudget budget(BUDGET);
  OpenWindow window;
  QPlainTextEdit* pane = window.log();
  QScrollBar* bar = pane->verticalScrollBar();
  for (long i = 0; i < BUDGET; ++i) append_log_no_scroll(pane, numbered(i));
  pump_events(20ms);
  bar->setValue(1500);  // the user reads an older part
  pump_events(20ms);
  const QString read = top_line(pane);
  ASSERT_TRUE(read.startsWith("line ")) << read.toStdString();

  // Enough to pass the budget and drop some hundreds of lines, not the one read.
  constexpr long MORE = BUDGET / 4;
  std::thread([&] {
    for (long i = BUDGET; i < BUDGET + MORE; ++i) append_log_no_scroll(pane, numbered(i));
  }).join();
  ASSERT_TRUE(wait_until([&] {
    return last_full_line(pane) == numbered(BUDGET + MORE - 1) && pane->document()->blockCount() <= BUDGET;
  }));
  EXPECT_EQ(window.text().find(numbered(0)), std::string::npos);
  EXPECT_EQ(top_line(pane), read);

  // Following: every append scrolls, and the view is at the end after each trim.
  append_log(pane, numbered(BUDGET + MORE));
  std::thread([&] {
    for (long i = BUDGET + MORE + 1; i < 4 * BUDGET; ++i) append_log(pane, numbered(i));
  }).join();
  ASSERT_TRUE(wait_until([&] {
    return last_full_line(pane) == numbered(4 * BUDGET - 1) && pane->document()->blockCount() <= BUDGET + BUDGET / 10;
  }));
  pump_events(20ms);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_GT(bar->maximum(), 0);
}

// A piece larger than one turn takes is shown over several turns. Appends
// made on the UI thread meanwhile (the follower's stop line, a status block,
// the mining lines) go after the whole piece, in their order, and ahead of
// what a worker queued behind the piece.
TEST_F(PieceOrder, AnAppendOnTheUiThreadGoesAfterAPieceShownInParts) {
  OpenWindow window;
  QPlainTextEdit* pane = window.log();
  const std::string before = window.text();
  std::string piece;
  for (int i = 0; piece.size() < (size_t{12} << 20); ++i) piece += std::to_string(i) + std::string(3990, 'p') + "\n";
  std::thread([&] {
    append_log(pane, piece);
    append_log(pane, "queued after\n");
  }).join();
  const long start = pane->document()->characterCount();
  ASSERT_TRUE(wait_until([&] { return pane->document()->characterCount() > start; }, 60s));
  ASSERT_LT(pane->document()->characterCount(), start + static_cast<long>(piece.size()))
      << "the piece was shown in one turn";
  append_log(pane, "ui one\n");
  append_log_no_scroll(pane, "ui two\n");
  append_log(pane, "ui three\n");
  ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == "queued after\n"; }, 120s));
  EXPECT_TRUE(window.text() == before + piece + "ui one\nui two\nui three\nqueued after\n");
}
