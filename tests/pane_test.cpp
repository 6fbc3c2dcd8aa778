// The log pane: what it keeps once past its budget of lines, where the view
// stays while old lines go, the order of a piece shown over several turns
// against appends made on the UI thread meanwhile, and the user's edits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>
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
std::string last_full_line(LogPane* pane) {
  return pane->line_count() < 2 ? "" : pane->line(pane->line_count() - 2).toStdString() + "\n";
}

// The text of the line at the top of the pane's view, as a click there finds it.
QString top_line(LogPane* pane) {
  QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  return pane->line(pane->cursor_line());
}

// Each test starts from a fresh pane and the tool's state as a new process has it.
using PaneMemory = ToolTest;
using PaneView = ToolTest;
using PieceOrder = ToolTest;
using PaneEditing = ToolTest;

}  // namespace

// Past its budget the pane drops its oldest lines and keeps the budget of the
// latest, every one of them, in order, whether the lines came queued from a
// worker or straight from the UI thread. A cursor and selection of the user's
// in the lines that went move to what is left.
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
    LogPane* pane = window.log();
    pane->set_cursor(1, 3);
    QTest::keyClick(pane, Qt::Key_End, Qt::ShiftModifier);
    auto append_all = [&] {
      for (long i = 0; i < c.lines; ++i) {
        if (i % 3 == 0)
          append_log(pane, numbered(i));
        else
          append_log_no_scroll(pane, numbered(i));
      }
    };
    if (c.from_worker)
      std::thread(append_all).join();
    else
      append_all();
    ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == numbered(c.lines - 1); }, 120s)) << c.what;
    EXPECT_EQ(pane->line_count(), BUDGET + 1) << c.what;

    const std::string text = window.text();
    EXPECT_EQ(pane->character_count(), QString::fromStdString(text).size()) << c.what;
    const long kept = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(kept, BUDGET) << c.what;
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
    EXPECT_EQ(pane->selected_text(), "") << c.what;
    QTest::keyClicks(pane, "typed");
    EXPECT_EQ(pane->line(0).toStdString(), "typed" + numbered(first).substr(0, numbered(first).size() - 1)) << c.what;
  }
}

// The tool only appends: Ctrl+Z must not take log text away. The pane stays
// an editable text area all the same.
TEST_F(PaneMemory, KeepsNoUndoHistoryAndStaysEditable) {
  OpenWindow window;
  LogPane* pane = window.log();
  append_log(pane, "log line\n");
  pane->set_cursor(pane->line_count() - 1, 0);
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
  LogPane* pane = window.log();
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
  ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == numbered(BUDGET + MORE - 1); }));
  EXPECT_EQ(pane->line_count(), BUDGET + 1);
  EXPECT_EQ(window.text().find(numbered(0)), std::string::npos);
  EXPECT_EQ(top_line(pane), read);

  // Following: every append scrolls, and the view is at the end after each trim.
  append_log(pane, numbered(BUDGET + MORE));
  std::thread([&] {
    for (long i = BUDGET + MORE + 1; i < 4 * BUDGET; ++i) append_log(pane, numbered(i));
  }).join();
  ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == numbered(4 * BUDGET - 1); }));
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
  LogPane* pane = window.log();
  const std::string before = window.text();
  std::string piece;
  for (int i = 0; piece.size() < (size_t{12} << 20); ++i) piece += std::to_string(i) + std::string(3990, 'p') + "\n";
  std::thread([&] {
    append_log(pane, piece);
    append_log(pane, "queued after\n");
  }).join();
  const qsizetype start = pane->character_count();
  ASSERT_TRUE(wait_until([&] { return pane->character_count() > start; }, 60s));
  ASSERT_LT(pane->character_count(), start + static_cast<qsizetype>(piece.size())) << "the piece was shown in one turn";
  append_log(pane, "ui one\n");
  append_log_no_scroll(pane, "ui two\n");
  append_log(pane, "ui three\n");
  ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == "queued after\n"; }, 120s));
  EXPECT_TRUE(window.text() == before + piece + "ui one\nui two\nui three\nqueued after\n");
}

// What the user does in the pane: keys that move, select, type, delete, cut
// and paste, each from a cursor set at a line and column.
TEST_F(PaneEditing, KeysEditTheTextAsInAPlainTextEditor) {
  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  };
  struct Case {
    const char* what;
    qsizetype line, column;
    std::vector<Key> keys;
    const char* typed;
    std::u16string expected;
    std::u16string clipboard = u"";
  };
  const QString start = QStringLiteral("abc def\nghi\n\u00e9\U0001F600x");
  const std::vector<Case> cases = {
      {"types where the cursor is", 0, 3, {}, "XY", u"abcXY def\nghi\n\u00e9\U0001F600x"},
      {"Return splits the line", 0, 3, {{Qt::Key_Return}}, "", u"abc\n def\nghi\n\u00e9\U0001F600x"},
      {"Backspace at a line's start joins it to the one before",
       1,
       0,
       {{Qt::Key_Backspace}},
       "",
       u"abc defghi\n\u00e9\U0001F600x"},
      {"Delete at a line's end joins the next", 0, 7, {{Qt::Key_Delete}}, "", u"abc defghi\n\u00e9\U0001F600x"},
      {"Backspace takes a surrogate pair whole", 2, 3, {{Qt::Key_Backspace}}, "", u"abc def\nghi\n\u00e9x"},
      {"Right steps over a surrogate pair", 2, 1, {{Qt::Key_Right}}, "-", u"abc def\nghi\n\u00e9\U0001F600-x"},
      {"typing replaces a selection",
       0,
       0,
       {{Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_Right, Qt::ShiftModifier}},
       "Z",
       u"Zc def\nghi\n\u00e9\U0001F600x"},
      {"a selection over lines is copied with its line ends",
       0,
       4,
       {{Qt::Key_Down, Qt::ShiftModifier}, {Qt::Key_C, Qt::ControlModifier}},
       "",
       u"abc def\nghi\n\u00e9\U0001F600x",
       u"def\nghi"},
      {"cut and paste move text",
       0,
       0,
       {{Qt::Key_End, Qt::ShiftModifier},
        {Qt::Key_X, Qt::ControlModifier},
        {Qt::Key_End, Qt::ControlModifier},
        {Qt::Key_V, Qt::ControlModifier}},
       "",
       u"\nghi\n\u00e9\U0001F600xabc def",
       u"abc def"},
      {"select all and delete empties the pane", 1, 1, {{Qt::Key_A, Qt::ControlModifier}, {Qt::Key_Delete}}, "", u""},
      {"Up keeps to the text above", 1, 3, {{Qt::Key_Up}}, "|", u"abc| def\nghi\n\u00e9\U0001F600x"},
      {"Home and End go to the row's ends", 1, 1, {{Qt::Key_Home}}, "<", u"abc def\n<ghi\n\u00e9\U0001F600x"},
      {"Ctrl+Z takes nothing back", 0, 0, {{Qt::Key_Z, Qt::ControlModifier}}, "", u"abc def\nghi\n\u00e9\U0001F600x"},
      {"Tab is typed", 1, 0, {{Qt::Key_Tab}}, "", u"abc def\n\tghi\n\u00e9\U0001F600x"},
  };
  for (const Case& c : cases) {
    LogPane pane;
    pane.resize(400, 200);
    pane.append_text(start);
    QGuiApplication::clipboard()->clear();
    pane.set_cursor(c.line, c.column);
    for (const Key& key : c.keys) QTest::keyClick(&pane, key.key, key.modifiers);
    QTest::keyClicks(&pane, c.typed);
    EXPECT_EQ(pane.text(), QString::fromStdU16String(c.expected)) << c.what;
    EXPECT_EQ(pane.character_count(), pane.text().size()) << c.what;
    if (!c.clipboard.empty()) {
      EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdU16String(c.clipboard)) << c.what;
    }
  }
}

// A click puts the cursor on the line under it, also when long lines take
// several rows and the view is at the end; a drag selects.
TEST_F(PaneEditing, ClicksFindTheLineUnderThePointerAcrossWrappedRows) {
  LogPane pane;
  pane.resize(200, 120);
  pane.show();
  for (int i = 0; i < 20; ++i) pane.append_text(QString(300, QChar(u'a' + i)) + u'\n');
  pane.append_text(u"last");
  pane.scroll_to_end();
  QScrollBar* bar = pane.verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  const int bottom_row =
      LogPane::TEXT_MARGIN +
      pane.line_height() * ((pane.viewport()->height() - 2 * LogPane::TEXT_MARGIN) / pane.line_height() - 1);
  QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, QPoint(LogPane::TEXT_MARGIN, bottom_row + 1));
  EXPECT_EQ(pane.cursor_line(), 20);
  EXPECT_EQ(pane.cursor_column(), 0);

  bar->setValue(3);
  QTest::mousePress(pane.viewport(), Qt::LeftButton, {}, QPoint(LogPane::TEXT_MARGIN, LogPane::TEXT_MARGIN + 1));
  EXPECT_EQ(pane.cursor_line(), 3);
  EXPECT_EQ(pane.cursor_column(), 0);
  QTest::mouseMove(pane.viewport(), QPoint(pane.viewport()->width() / 2, LogPane::TEXT_MARGIN + 1));
  QTest::mouseRelease(pane.viewport(), Qt::LeftButton, {},
                      QPoint(pane.viewport()->width() / 2, LogPane::TEXT_MARGIN + 1));
  EXPECT_GT(pane.selected_text().size(), 0);
  EXPECT_EQ(pane.selected_text(), QString(pane.selected_text().size(), QChar(u'd')));
}

// What ends a line, also when an append ends between the two halves of
// "\r\n".
TEST_F(PaneEditing, LineEndsMakeOneBreakEach) {
  struct Case {
    const char* what;
    std::vector<std::u16string> appends;
    std::u16string shown;
  };
  const std::vector<Case> cases = {
      {"LF", {u"a\nb"}, u"a\nb"},
      {"CR LF", {u"a\r\nb"}, u"a\nb"},
      {"CR LF over two appends", {u"a\r", u"\nb"}, u"a\nb"},
      {"a lone CR", {u"a\rb"}, u"a\nb"},
      {"CR, then text", {u"a\r", u"b"}, u"a\nb"},
      {"CR CR LF", {u"a\r\r\nb"}, u"a\n\nb"},
      {"paragraph and line separators", {u"a\u2029b\u2028c"}, u"a\nb\nc"},
  };
  for (const Case& c : cases) {
    LogPane pane;
    for (const std::u16string& text : c.appends) pane.append_text(text);
    EXPECT_EQ(pane.text(), QString::fromStdU16String(c.shown)) << c.what;
    EXPECT_EQ(pane.character_count(), pane.text().size()) << c.what;
  }
}

// A view that follows the end stays at the end when the pane gets shorter or
// its font larger; the wheel and the bar's arrows move by rows, so every row
// of a wrapped line, and the end, can be reached.
TEST_F(PaneEditing, TheViewKeepsToTheEndAndReachesEveryRow) {
  struct Case {
    const char* what;
    std::function<void(LogPane&)> change;
  };
  const std::vector<Case> changes = {
      {"shorter", [](LogPane& pane) { pane.resize(400, 150); }},
      {"narrower", [](LogPane& pane) { pane.resize(200, 300); }},
      {"larger font",
       [](LogPane& pane) {
         QFont font = pane.font();
         font.setPointSizeF(font.pointSizeF() * 2);
         pane.setFont(font);
       }},
  };
  for (const Case& c : changes) {
    LogPane pane;
    pane.resize(400, 300);
    pane.show();
    for (int i = 0; i < 100; ++i) pane.append_text(QStringLiteral("line %1\n").arg(i));
    pane.scroll_to_end();
    c.change(pane);
    EXPECT_TRUE(pane.at_end()) << c.what;
  }

  LogPane pane;
  pane.resize(300, 200);
  pane.show();
  pane.append_text(QString(3000, u'w'));  // one line of many rows
  pane.set_cursor(0, 0);
  ASSERT_FALSE(pane.at_end());
  const auto wheel_down = [&pane] {
    const QPointF at(10, 10);
    QWheelEvent wheel(at, pane.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(pane.viewport(), &wheel);
  };
  const auto top_column = [&pane] {
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, QPoint(LogPane::TEXT_MARGIN, LogPane::TEXT_MARGIN + 1));
    return pane.cursor_column();
  };
  wheel_down();
  const qsizetype after_one = top_column();
  EXPECT_GT(after_one, 0) << "the wheel did not move into the line";
  for (int i = 0; i < 200 && !pane.at_end(); ++i) wheel_down();
  EXPECT_TRUE(pane.at_end());
  pane.verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  EXPECT_FALSE(pane.at_end());
}

// Lines the user makes keep to the limit that appends keep to, and a few
// edges of the limit and of line ends.
TEST_F(PaneEditing, TheLineLimitHoldsForEveryWayTextComesIn) {
  {
    LogPane pane;
    pane.set_line_limit(1);
    pane.append_text(u"\U0001F600\U0001F600");  // below one pair: each pair on a line of its own
    EXPECT_EQ(pane.text(), QString::fromStdU16String(u"\U0001F600\n\U0001F600"));
  }
  {
    LogPane pane;
    pane.set_line_limit(10);
    pane.append_text(u"abc");
    pane.set_cursor(0, 3);
    QApplication::clipboard()->setText(QString(25, u'p'));
    QTest::keyClick(&pane, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(pane.text(), "abcppppppp\npppppppppp\npppppppp");
    EXPECT_EQ(pane.cursor_line(), 2);
    EXPECT_EQ(pane.cursor_column(), 8);
    pane.append_text(u"\nX");  // no empty line comes between
    EXPECT_EQ(pane.text(), "abcppppppp\npppppppppp\npppppppp\nX");
    pane.set_cursor(1, 0);
    QTest::keyClick(&pane, Qt::Key_Backspace);  // the joined line is broken again
    EXPECT_EQ(pane.text(), "abcppppppp\npppppppppp\npppppppp\nX");
    EXPECT_EQ(pane.character_count(), pane.text().size());
  }
  {
    LogPane pane;
    pane.append_text(u"a\r");
    pane.append_text(u"");
    pane.append_text(u"\nb");
    EXPECT_EQ(pane.text(), "a\nb");
  }
}

// Tab is typed, as above; Ctrl+Tab takes the focus on to the next widget.
TEST_F(PaneEditing, CtrlTabLeavesThePane) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* pane = new LogPane;
  auto* next = new QLineEdit;
  layout->addWidget(pane);
  layout->addWidget(next);
  window.show();
  pane->setFocus();
  ASSERT_EQ(window.focusWidget(), pane);
  QTest::keyClick(pane, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(window.focusWidget(), next);
  EXPECT_EQ(pane->text(), "");
}
