// The log pane: what it keeps once past its budget of lines, where the view
// stays while old lines go, the order of a piece shown over several turns
// against appends made on the UI thread meanwhile, the user's edits, and what
// a screen reader gets of it.
#include <gtest/gtest.h>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/gui_helpers.h"
#include "support/pane_helpers.h"
#include "support/tool_test.h"
#include "ui/pane/offered_text.h"
#include "ui/ui.h"

using namespace std::chrono_literals;

// Failures show the text, not its bytes.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

std::string numbered(long i) { return "line " + std::to_string(i) + "\n"; }

// The text of the pane's last line that has its newline.
std::string last_full_line(LogPane* pane) {
  return pane->model().store().line_count() < 2 ? "" : pane_line(pane, pane->model().store().line_count() - 2).toStdString() + "\n";
}

// The text of the line at the top of the pane's view, as a click there finds it.
QString top_line(LogPane* pane) {
  QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  return pane_line(pane, cursor_line(pane));
}

// Each test starts from a fresh pane and the tool's state as a new process has it.
using PaneMemory = ToolTest;
using PaneView = ToolTest;
using PieceOrder = ToolTest;
using PaneEditing = ToolTest;
using PaneAccessibility = ToolTest;

// A screen reader, as far as a pane can tell: accessibility is on while it
// lives, and it keeps a copy of the pane's text and cursor that it changes
// only as the pane's events tell, as a reader does. The previous state of
// accessibility and the previous update handler come back after it.
class ScreenReader {
 public:
  explicit ScreenReader(LogPane* pane) : pane_(pane) {
    QAccessibleTextInterface* text_interface = QAccessible::queryAccessibleInterface(pane)->textInterface();
    text = text_interface->text(0, text_interface->characterCount());
    cursor = text_interface->cursorPosition();
    platform_ = QGuiApplicationPrivate::platformIntegration()->accessibility();
    was_active_ = platform_->isActive();
    platform_->setActive(true);
    previous_ = QAccessible::installUpdateHandler(&ScreenReader::_hear);
    current_ = this;
  }
  ~ScreenReader() {
    current_ = nullptr;
    QAccessible::installUpdateHandler(previous_);
    platform_->setActive(was_active_);
  }

  QString text;
  int cursor = -1;
  // The kinds of text event heard since last cleared: I(nsert), R(emove), U(pdate).
  std::string changes;

 private:
  static void _hear(QAccessibleEvent* event) {
    ScreenReader* reader = current_;
    if (reader == nullptr || event->object() != reader->pane_) return;
    QString& text = reader->text;
    switch (event->type()) {
      case QAccessible::TextInserted: {
        const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
        text.insert(inserted->changePosition(), inserted->textInserted());
        reader->changes += 'I';
        break;
      }
      case QAccessible::TextRemoved: {
        const auto* removed = static_cast<QAccessibleTextRemoveEvent*>(event);
        EXPECT_EQ(text.mid(removed->changePosition(), removed->textRemoved().size()), removed->textRemoved());
        text.remove(removed->changePosition(), removed->textRemoved().size());
        reader->changes += 'R';
        break;
      }
      case QAccessible::TextUpdated: {
        const auto* updated = static_cast<QAccessibleTextUpdateEvent*>(event);
        EXPECT_EQ(text.mid(updated->changePosition(), updated->textRemoved().size()), updated->textRemoved());
        text.replace(updated->changePosition(), updated->textRemoved().size(), updated->textInserted());
        reader->changes += 'U';
        break;
      }
      case QAccessible::TextCaretMoved:
      case QAccessible::TextSelectionChanged:
        reader->cursor = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
        break;
      default:
        break;
    }
  }

  inline static ScreenReader* current_ = nullptr;
  LogPane* pane_;
  QPlatformAccessibility* platform_ = nullptr;
  bool was_active_ = false;
  QAccessible::UpdateHandler previous_ = nullptr;
};

// The (line, column) of every offset into the text, and the end's.
std::vector<std::pair<qsizetype, qsizetype>> places_of(const QString& text) {
  std::vector<std::pair<qsizetype, qsizetype>> places;
  qsizetype line = 0, column = 0;
  for (const QChar c : text) {
    places.emplace_back(line, column);
    if (c == u'\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  places.emplace_back(line, column);
  return places;
}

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
    OpenWindow window;
    LogPane* pane = window.log();
    pane->set_budget(BUDGET, PANE_KEEP_CHARACTERS);
    set_cursor(pane, 1, 3);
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
    EXPECT_EQ(pane->model().store().line_count(), BUDGET + 1) << c.what;

    const std::string text = window.text();
    EXPECT_EQ(pane->model().store().character_count(), QString::fromStdString(text).size()) << c.what;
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
    EXPECT_EQ(pane->model().selected_text(), "") << c.what;
    QTest::keyClicks(pane, "typed");
    EXPECT_EQ(pane_line(pane, 0).toStdString(), "typed" + numbered(first).substr(0, numbered(first).size() - 1)) << c.what;
  }
}

// The pane keeps its latest lines up to whichever budget they reach first,
// lines or characters, and never holds more than either after an append.
// The view follows the end while appends scroll, and stays on the line the
// user scrolled to while the oldest lines go.
TEST_F(PaneMemory, KeepsTheLatestTextThatFitsBothBudgets) {
  constexpr long LINES = 1'000;
  constexpr long CHARACTERS = 50'000;
  struct Case {
    const char* what;
    long lines;
    // The length of line i, its newline included.
    std::function<size_t(long)> length;
  };
  const std::vector<Case> cases = {
      {"short lines: the line budget binds", 3'000, [](long) { return size_t{30}; }},
      {"long lines: the character budget binds", 300, [](long) { return size_t{2'000}; }},
      {"a long line among short ones", 3'000, [](long i) { return i % 10 == 0 ? size_t{4'000} : size_t{20}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenWindow window;
    LogPane* pane = window.log();
    pane->set_budget(LINES, CHARACTERS);
    std::vector<std::string> all = {"KADRIM Miner Tool ready.\n", "Conectado a nodo RPC.\n"};
    auto line = [&](long i) {
      std::string text = "line " + std::to_string(i) + " ";
      text.resize(std::max(c.length(i), text.size() + 1) - 1, 'x');
      return text + "\n";
    };
    auto append = [&](long from, long to, bool scroll) {
      for (long i = from; i < to; ++i) {
        all.push_back(line(i));
        scroll ? append_log(pane, all.back()) : append_log_no_scroll(pane, all.back());
        ASSERT_LE(pane->model().store().line_count(), LINES + 1) << "after line " << i;
        ASSERT_LE(pane->model().store().character_count(), CHARACTERS) << "after line " << i;
      }
    };
    // The latest lines that fit both budgets, every one of them, in order.
    auto expected = [&] {
      std::string kept;
      long count = 0;
      for (auto it = all.rbegin(); it != all.rend() && count < LINES; ++it, ++count) {
        if (kept.size() + it->size() > static_cast<size_t>(CHARACTERS)) break;
        kept.insert(0, *it);
      }
      return kept;
    };

    append(0, c.lines, true);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(window.text() == expected());
    QScrollBar* bar = pane->verticalScrollBar();
    ASSERT_TRUE(drain_ui_queue());
    EXPECT_EQ(bar->value(), bar->maximum());

    // The user reads a line half-way; a quarter of the lines kept then go.
    bar->setValue(bar->maximum() / 2);
    ASSERT_TRUE(drain_ui_queue());
    const QString read = top_line(pane);
    ASSERT_TRUE(read.startsWith("line ")) << read.toStdString();
    append(c.lines, c.lines + std::max<long>(pane->model().store().line_count() / 4, 1), false);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(window.text() == expected());
    EXPECT_EQ(top_line(pane), read);
  }
}

// Undo and redo take back and bring again the user's own edits, never the
// tool's appends, whether they came before or after the edit.
TEST_F(PaneEditing, UndoesOnlyTheUsersOwnEdits) {
  OpenWindow window;
  LogPane* pane = window.log();
  append_log(pane, "log line\n");
  const std::string before = window.text();
  QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
  QTest::keyClicks(pane, "typed");
  append_log(pane, "\nlater line\n");
  QTest::keyClick(pane, Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClick(pane, Qt::Key_Delete);
  const std::string edited = window.text();
  ASSERT_EQ(edited, before.substr(1) + "typed\nlater line\n");

  QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(window.text(), before + "typed\nlater line\n");
  QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);  // the typing, as one step
  EXPECT_EQ(window.text(), before + "\nlater line\n");
  QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);  // nothing more of the user's
  EXPECT_EQ(window.text(), before + "\nlater line\n");
  QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(window.text(), before + "typed\nlater line\n");
  QTest::keyClick(pane, Qt::Key_Y, Qt::ControlModifier);
  EXPECT_EQ(window.text(), edited);
}

// An edit inside lines that the budget has since dropped leaves the history.
TEST_F(PaneEditing, AnEditInDroppedLinesCannotBeUndone) {
  OpenWindow window;
  LogPane* pane = window.log();
  pane->set_budget(3, PANE_KEEP_CHARACTERS);
  set_cursor(pane, 0, 0);
  QTest::keyClicks(pane, "x");
  for (int i = 0; i < 5; ++i) append_log(pane, numbered(i));
  const std::string kept = window.text();
  QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(window.text(), kept);
}

// Old lines going at the top move neither a view the user scrolled up, which
// keeps showing the same line, nor a view that follows the end.
TEST_F(PaneView, StaysOnItsLineOrAtTheEndWhileOldLinesGo) {
  constexpr long BUDGET = 2'000;
  OpenWindow window;
  LogPane* pane = window.log();
  pane->set_budget(BUDGET, PANE_KEEP_CHARACTERS);
  QScrollBar* bar = pane->verticalScrollBar();
  for (long i = 0; i < BUDGET; ++i) append_log_no_scroll(pane, numbered(i));
  ASSERT_TRUE(drain_ui_queue());
  bar->setValue(1500);  // the user reads an older part
  ASSERT_TRUE(drain_ui_queue());
  const QString read = top_line(pane);
  ASSERT_TRUE(read.startsWith("line ")) << read.toStdString();

  // Enough to pass the budget and drop some hundreds of lines, not the one read.
  constexpr long MORE = BUDGET / 4;
  std::thread([&] {
    for (long i = BUDGET; i < BUDGET + MORE; ++i) append_log_no_scroll(pane, numbered(i));
  }).join();
  ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == numbered(BUDGET + MORE - 1); }));
  EXPECT_EQ(pane->model().store().line_count(), BUDGET + 1);
  EXPECT_EQ(window.text().find(numbered(0)), std::string::npos);
  EXPECT_EQ(top_line(pane), read);

  // Following: every append scrolls, and the view is at the end after each trim.
  append_log(pane, numbered(BUDGET + MORE));
  std::thread([&] {
    for (long i = BUDGET + MORE + 1; i < 4 * BUDGET; ++i) append_log(pane, numbered(i));
  }).join();
  ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == numbered(4 * BUDGET - 1); }));
  ASSERT_TRUE(drain_ui_queue());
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
  const qsizetype start = pane->model().store().character_count();
  ASSERT_TRUE(wait_until([&] { return pane->model().store().character_count() > start; }, 60s));
  ASSERT_LT(pane->model().store().character_count(), start + static_cast<qsizetype>(piece.size())) << "the piece was shown in one turn";
  append_log(pane, "ui one\n");
  append_log_no_scroll(pane, "ui two\n");
  append_log(pane, "ui three\n");
  ASSERT_TRUE(wait_until([&] { return last_full_line(pane) == "queued after\n"; }, 120s));
  EXPECT_TRUE(window.text() == before + piece + "ui one\nui two\nui three\nqueued after\n");
}

// The line at the top of the pane's view, without touching the cursor.
static QString line_in_view(const LogPane& pane) {
  const Place top = pane.place_at_point({LogPane::TEXT_MARGIN, LogPane::TEXT_MARGIN + 1.0});
  return pane.store().line_at(top.line);
}

// An append that does not scroll leaves a view at the end where it is, on the
// same line, whether the pane is still filling or full (each append then
// drops as many old lines as it adds).
TEST_F(PaneView, AnAppendThatDoesNotScrollLeavesTheViewOnItsLine) {
  struct Case {
    const char* what;
    qsizetype budget;
  };
  const Case cases[] = {{"filling", 10'000}, {"full", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogPane pane;
    pane.resize(300, 200);
    pane.show();
    pane.set_budget(c.budget, PANE_KEEP_CHARACTERS);
    for (int i = 0; i < 100; ++i) pane.append_text(QStringLiteral("line %1\n").arg(i), true);
    ASSERT_TRUE(pane.at_end());
    const QString read = line_in_view(pane);
    for (int i = 100; i < 105; ++i) pane.append_text(QStringLiteral("line %1\n").arg(i), false);
    EXPECT_EQ(line_in_view(pane), read);
    EXPECT_FALSE(pane.at_end());
    pane.append_text(u"line 105\n", true);
    EXPECT_TRUE(pane.at_end());
  }
}

// While the find field is open, the tool's appends leave the match found in
// view, also when the pane is full; Escape goes back to the end and follows
// it again. A field that said "not found" turns back once a search finds.
TEST_F(PaneView, TheFindFieldHoldsTheViewWhileTheLogGoesOn) {
  LogPane pane;
  pane.resize(300, 200);
  pane.show();
  pane.set_budget(200, PANE_KEEP_CHARACTERS);
  for (int i = 0; i < 200; ++i) pane.append_text(QStringLiteral("line %1\n").arg(i), true);
  ASSERT_TRUE(pane.at_end());
  pane.open_find();
  auto* field = pane.findChild<QLineEdit*>("findField");
  ASSERT_NE(field, nullptr);
  field->setText("line 150");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_EQ(pane.model().selected_text(), "line 150");
  const QString read = line_in_view(pane);
  for (int i = 200; i < 240; ++i) pane.append_text(QStringLiteral("line %1\n").arg(i), true);
  EXPECT_EQ(line_in_view(pane), read);
  EXPECT_FALSE(pane.character_box(pane.model().cursor()).isEmpty()) << "the match went out of view";

  field->setText("later");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_FALSE(field->styleSheet().isEmpty()) << "not found, yet the field does not say so";
  pane.append_text(u"later\n", true);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(pane.model().selected_text(), "later");
  EXPECT_TRUE(field->styleSheet().isEmpty()) << "found, yet the field still says not found";

  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_TRUE(field->parentWidget()->isHidden());
  EXPECT_TRUE(pane.at_end());
  pane.append_text(u"after\n", true);
  EXPECT_TRUE(pane.at_end());
}

// What the user does in the pane: keys that move, select, type, delete, cut,
// paste and undo, each from a cursor set at a line and column. Each row runs
// twice, on the stock QPlainTextEdit and on the pane, with the same text, size
// and font, and the text, the caret's offset, the selection and the clipboard
// are compared; the rows where the pane differs on purpose say why, and give
// the pane's text. The README's side-by-side table is this table.
TEST_F(PaneEditing, KeysEditTheTextAsTheStockTextAreaDoes) {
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
    // Text the tool appends after the keys and the typing, and the keys then.
    std::u16string appended = u"";
    std::vector<Key> then = {};
    // Why the pane differs from the stock text area here, if it does.
    const char* differs = nullptr;
  };
  const QString start = QStringLiteral("abc def\nghi\n\u00e9\U0001F600x");
  const Key undo{Qt::Key_Z, Qt::ControlModifier};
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
      {"Ctrl+Z takes nothing back", 0, 0, {undo}, "", u"abc def\nghi\n\u00e9\U0001F600x"},
      {"Tab is typed", 1, 0, {{Qt::Key_Tab}}, "", u"abc def\n\tghi\n\u00e9\U0001F600x"},
      {"Ctrl+Right and Ctrl+Backspace go by words", 0, 0, {{Qt::Key_Right, Qt::ControlModifier},
        {Qt::Key_Right, Qt::ControlModifier}, {Qt::Key_Backspace, Qt::ControlModifier}}, "", u"abc \nghi\n\u00e9\U0001F600x"},
      {"Shift+Ctrl+End selects to the end", 1, 1, {{Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier},
        {Qt::Key_C, Qt::ControlModifier}}, "", u"abc def\nghi\n\u00e9\U0001F600x", u"hi\n\u00e9\U0001F600x"},
      {"typing is one step to undo", 0, 3, {}, "XY", u"abc def\nghi\n\u00e9\U0001F600x", u"", u"", {undo}},
      {"a paste with CR LF is taken back whole", 0, 3, {{Qt::Key_V, Qt::ControlModifier}, undo}, "",
       u"abc def\nghi\n\u00e9\U0001F600x", u"x\r\ny"},
      {"an undo after the tool's append", 0, 0, {}, "T", u"abc def\nghi\n\u00e9\U0001F600x + log", u"", u" + log", {undo},
       "the tool's appends are never undone, the user's edits are"},
  };
  struct Outcome {
    QString text;
    qsizetype caret = 0;
    QString selected;
    QString clipboard;
  };
  const auto set_clipboard = [](const Case& c) {
    // A row whose clipboard holds a CR LF pastes it; the others start empty
    // and give the clipboard they should end with.
    const QString text = QString::fromStdU16String(c.clipboard);
    if (text.contains(u'\r'))
      QGuiApplication::clipboard()->setText(text);
    else
      QGuiApplication::clipboard()->clear();
  };
  const auto stock = [&](const Case& c) {
    QPlainTextEdit edit;
    edit.resize(400, 200);
    edit.show();
    edit.setPlainText(start);
    set_clipboard(c);
    QTextCursor cursor(edit.document()->findBlockByNumber(static_cast<int>(c.line)));
    cursor.setPosition(cursor.position() + static_cast<int>(c.column));
    edit.setTextCursor(cursor);
    for (const Key& key : c.keys) QTest::keyClick(&edit, key.key, key.modifiers);
    QTest::keyClicks(&edit, c.typed);
    if (!c.appended.empty()) {
      QTextCursor end(edit.document());
      end.movePosition(QTextCursor::End);
      end.insertText(QString::fromStdU16String(c.appended));
    }
    for (const Key& key : c.then) QTest::keyClick(&edit, key.key, key.modifiers);
    QString selected = edit.textCursor().selectedText();
    selected.replace(QChar::ParagraphSeparator, u'\n');
    return Outcome{edit.toPlainText(), edit.textCursor().position(), selected, QGuiApplication::clipboard()->text()};
  };
  const auto ours = [&](const Case& c) {
    LogPane pane;
    pane.resize(400, 200);
    pane.show();
    pane.append_text(start);
    set_clipboard(c);
    set_cursor(pane, c.line, c.column);
    for (const Key& key : c.keys) QTest::keyClick(&pane, key.key, key.modifiers);
    QTest::keyClicks(&pane, c.typed);
    if (!c.appended.empty()) pane.append_text(c.appended);
    for (const Key& key : c.then) QTest::keyClick(&pane, key.key, key.modifiers);
    EXPECT_EQ(pane.model().store().character_count(), pane.model().text().size()) << c.what;
    const LineStore& store = pane.store();
    return Outcome{pane.model().text(), static_cast<qsizetype>(store.offset_of(pane.model().cursor()) - store.origin()),
                   pane.model().selected_text(), QGuiApplication::clipboard()->text()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome theirs = stock(c);
    const Outcome mine = ours(c);
    EXPECT_EQ(mine.text, QString::fromStdU16String(c.expected));
    if (c.differs != nullptr) {
      EXPECT_NE(mine.text, theirs.text) << "the same as the stock text area now: " << c.differs;
      continue;
    }
    EXPECT_EQ(mine.text, theirs.text);
    EXPECT_EQ(mine.caret, theirs.caret);
    EXPECT_EQ(mine.selected, theirs.selected);
    if (!c.clipboard.empty()) {
      EXPECT_EQ(mine.clipboard, theirs.clipboard);
    }
  }
}

// The mouse, side by side as the keys above: a click puts the caret at a
// character's edge, Shift+click extends the selection, a double click
// selects a word. Each row runs on the stock QPlainTextEdit and on the pane,
// clicking at the same place of the text (where each widget shows it), and
// compares the caret's offset and the selection.
TEST_F(PaneEditing, ClicksSelectAsTheStockTextAreaDoes) {
  struct Click {
    qsizetype line, column;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    bool twice = false;
  };
  struct Case {
    const char* what;
    std::vector<Click> clicks;
    int caret;
    const char* selected;
  };
  const QString start = QStringLiteral("abc def\nghi jkl\nmno");
  const std::vector<Case> cases = {
      {"a click puts the caret there", {{1, 2}}, 10, ""},
      {"Shift+click selects from the caret", {{0, 5}, {2, 1, Qt::ShiftModifier}}, 17, "ef\nghi jkl\nm"},
      {"Shift+click before the caret selects backwards", {{1, 5}, {0, 2, Qt::ShiftModifier}}, 2, "c def\nghi j"},
      {"a double click selects the word", {{1, 5, Qt::NoModifier, true}}, 15, "jkl"},
  };
  struct Outcome {
    int caret;
    QString selected;
  };
  // Clicks just right of a place's edge, on its row, where `point` puts it.
  const auto run = [](QWidget* area, const std::vector<Click>& clicks, const std::function<QPoint(Click)>& point) {
    for (const Click& click : clicks) {
      if (click.twice)
        QTest::mouseDClick(area, Qt::LeftButton, click.modifiers, point(click));
      else
        QTest::mouseClick(area, Qt::LeftButton, click.modifiers, point(click));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QPlainTextEdit edit;
    edit.resize(400, 200);
    edit.show();
    edit.setPlainText(start);
    run(edit.viewport(), c.clicks, [&](Click click) {
      QTextCursor cursor(edit.document()->findBlockByNumber(static_cast<int>(click.line)));
      cursor.setPosition(cursor.position() + static_cast<int>(click.column));
      const QRect box = edit.cursorRect(cursor);
      return QPoint(box.left() + 1, box.center().y());
    });
    QString theirs_selected = edit.textCursor().selectedText();
    theirs_selected.replace(QChar::ParagraphSeparator, u'\n');
    const Outcome theirs{edit.textCursor().position(), theirs_selected};

    LogPane pane;
    pane.resize(400, 200);
    pane.show();
    pane.append_text(start);
    run(pane.viewport(), c.clicks, [&](Click click) {
      const QRectF box = pane.character_box(pane_place(pane, click.line, click.column));
      return QPoint(static_cast<int>(box.left()) + 1, static_cast<int>(box.center().y()));
    });
    const LineStore& store = pane.store();
    const Outcome mine{static_cast<int>(store.offset_of(pane.model().cursor()) - store.origin()),
                       pane.model().selected_text()};
    EXPECT_EQ(mine.caret, c.caret);
    EXPECT_EQ(mine.selected, c.selected);
    EXPECT_EQ(mine.caret, theirs.caret);
    EXPECT_EQ(mine.selected, theirs.selected);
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
  EXPECT_EQ(cursor_line(pane), 20);
  EXPECT_EQ(pane.model().cursor().column, 0);

  set_cursor(pane, 3, 0);  // the view goes up to show it at the top
  QTest::mousePress(pane.viewport(), Qt::LeftButton, {}, QPoint(LogPane::TEXT_MARGIN, LogPane::TEXT_MARGIN + 1));
  EXPECT_EQ(cursor_line(pane), 3);
  EXPECT_EQ(pane.model().cursor().column, 0);
  QTest::mouseMove(pane.viewport(), QPoint(pane.viewport()->width() / 2, LogPane::TEXT_MARGIN + 1));
  QTest::mouseRelease(pane.viewport(), Qt::LeftButton, {},
                      QPoint(pane.viewport()->width() / 2, LogPane::TEXT_MARGIN + 1));
  EXPECT_GT(pane.model().selected_text().size(), 0);
  EXPECT_EQ(pane.model().selected_text(), QString(pane.model().selected_text().size(), QChar(u'd')));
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
    EXPECT_EQ(pane.model().text(), QString::fromStdU16String(c.shown)) << c.what;
    EXPECT_EQ(pane.model().store().character_count(), pane.model().text().size()) << c.what;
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
  set_cursor(pane, 0, 0);
  ASSERT_FALSE(pane.at_end());
  const auto wheel_down = [&pane] {
    const QPointF at(10, 10);
    QWheelEvent wheel(at, pane.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(pane.viewport(), &wheel);
  };
  const auto top_column = [&pane] {
    QTest::mouseClick(pane.viewport(), Qt::LeftButton, {}, QPoint(LogPane::TEXT_MARGIN, LogPane::TEXT_MARGIN + 1));
    return pane.model().cursor().column;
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
  LogPane pane;
  pane.set_line_limit(10);
  pane.append_text(u"abc");
  set_cursor(pane, 0, 3);
  QApplication::clipboard()->setText(QString(25, u'p'));
  QTest::keyClick(&pane, Qt::Key_V, Qt::ControlModifier);
  const QString pasted = "abc" + QString(25, u'p');
  EXPECT_EQ(pane.model().text(), pasted);
  EXPECT_EQ(pane.model().store().line_count(), 3);
  EXPECT_EQ(cursor_line(pane), 2);
  EXPECT_EQ(pane.model().cursor().column, 8);
  pane.append_text(u"\nX");
  EXPECT_EQ(pane.model().text(), pasted + "\nX");
  // Backspace at a cut takes the character before it; the cut is not a character.
  set_cursor(pane, 1, 0);
  QTest::keyClick(&pane, Qt::Key_Backspace);
  EXPECT_EQ(pane.model().text(), "abc" + QString(24, u'p') + "\nX");
  EXPECT_EQ(pane.model().store().character_count(), pane.model().text().size());
  // Right over a cut moves one character, not onto the other side of the cut.
  set_cursor(pane, 0, 9);
  QTest::keyClick(&pane, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(&pane, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(pane.model().selected_text(), "pp");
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
  EXPECT_EQ(pane->model().text(), "");
}

// The pane is an editable, multi-line text to a screen reader. Its offsets
// count UTF-16 units with one for each line end, as text() joins the lines:
// every offset maps to its line and column and back, and every range gives
// the text between, after appends, the removal of old lines and edits alike.
TEST_F(PaneAccessibility, OffsetsMapToLinesAndBackThroughAppendsRemovalsAndEdits) {
  LogPane pane;
  pane.resize(400, 200);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&pane);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::EditableText);
  const QAccessible::State state = accessible->state();
  EXPECT_TRUE(state.multiLine && state.editable && state.focusable && state.selectableText);
  QAccessibleTextInterface* text_interface = accessible->textInterface();
  ASSERT_NE(text_interface, nullptr);
  ASSERT_NE(accessible->editableTextInterface(), nullptr);

  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"appends", [&] { pane.append_text(u"ab\n\U0001F600c\n\nfour"); }},
      {"old lines removed", [&] { pane.drop_oldest_lines(3); }},
      {"more appended", [&] { pane.append_text(u" more\nsix\U0001F600\nseven"); }},
      {"typed in a line",
       [&] {
         set_cursor(pane, 2, 2);
         QTest::keyClicks(&pane, "X");
         QTest::keyClick(&pane, Qt::Key_Return);
       }},
      {"lines joined",
       [&] {
         set_cursor(pane, 1, 0);
         QTest::keyClick(&pane, Qt::Key_Backspace);
       }},
      {"the first line removed", [&] { pane.drop_oldest_lines(pane.model().store().line_count() - 1); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    const QString text = pane.model().text();
    ASSERT_EQ(text_interface->characterCount(), text.size()) << what;
    const auto places = places_of(text);
    for (int offset = 0; offset <= text.size(); ++offset) {
      text_interface->setCursorPosition(offset);
      EXPECT_EQ(cursor_at(pane), places[offset]) << what << " " << offset;
      set_cursor(pane, places[offset].first, places[offset].second);
      EXPECT_EQ(text_interface->cursorPosition(), offset) << what;
      for (int end = offset; end <= text.size(); ++end) {
        EXPECT_EQ(text_interface->text(offset, end), text.mid(offset, end - offset))
            << what << " " << offset << "-" << end;
      }
    }
    EXPECT_EQ(text_interface->text(0, -1), text) << what;
  }
}

// The text around an offset by lines (each with its line end) and words (a
// word, or what lies between two), as Qt's own text areas give it, and by
// characters, where a surrogate pair is one.
TEST_F(PaneAccessibility, GivesTheLineWordOrCharacterAroundAnOffset) {
  struct Case {
    int offset;
    QAccessible::TextBoundaryType type;
    int which;  // -1 before, 0 at, 1 after
    std::u16string expected;
    int start, end;
  };
  const std::u16string text = u"one two\nthree, four\n\nlast \U0001F600!";
  const std::vector<Case> cases = {
      {2, QAccessible::LineBoundary, 0, u"one two\n", 0, 8},
      {7, QAccessible::LineBoundary, 0, u"one two\n", 0, 8},  // on the line end
      {8, QAccessible::LineBoundary, 0, u"three, four\n", 8, 20},
      {10, QAccessible::LineBoundary, -1, u"one two\n", 0, 8},
      {10, QAccessible::LineBoundary, 1, u"\n", 20, 21},
      {-1, QAccessible::LineBoundary, 0, u"last \U0001F600!", 21, 29},
      {3, QAccessible::LineBoundary, -1, u"", -1, -1},
      {22, QAccessible::LineBoundary, 1, u"", -1, -1},
      {9, QAccessible::ParagraphBoundary, 0, u"three, four\n", 8, 20},
      {5, QAccessible::WordBoundary, 0, u"two", 4, 7},
      {3, QAccessible::WordBoundary, 0, u" ", 3, 4},
      {13, QAccessible::WordBoundary, 0, u", ", 13, 15},
      {10, QAccessible::WordBoundary, -1, u"\n", 7, 8},
      {1, QAccessible::WordBoundary, 1, u" ", 3, 4},
      {19, QAccessible::WordBoundary, 1, u"last", 21, 25},  // past a blank line
      {0, QAccessible::WordBoundary, -1, u"", -1, -1},
      {26, QAccessible::CharBoundary, 0, u"\U0001F600", 26, 28},
      {27, QAccessible::CharBoundary, 0, u"\U0001F600", 26, 28},  // inside the pair
      {25, QAccessible::CharBoundary, 1, u"\U0001F600", 26, 28},
      {28, QAccessible::CharBoundary, -1, u"\U0001F600", 26, 28},
      {29, QAccessible::CharBoundary, 0, u"", -1, -1},
      {4, QAccessible::NoBoundary, 0, text, 0, 29},
  };
  LogPane pane;
  pane.append_text(text);
  QAccessibleTextInterface* text_interface = QAccessible::queryAccessibleInterface(&pane)->textInterface();
  const char* names[] = {"char", "word", "sentence", "paragraph", "line", "none"};
  for (const Case& c : cases) {
    int start = -7, end = -7;
    QString got;
    if (c.which < 0)
      got = text_interface->textBeforeOffset(c.offset, c.type, &start, &end);
    else if (c.which > 0)
      got = text_interface->textAfterOffset(c.offset, c.type, &start, &end);
    else
      got = text_interface->textAtOffset(c.offset, c.type, &start, &end);
    const std::string what =
        std::string(names[c.type]) + " " + std::to_string(c.which) + " " + std::to_string(c.offset);
    EXPECT_EQ(got, QString::fromStdU16String(c.expected)) << what;
    EXPECT_EQ(std::make_pair(start, end), std::make_pair(c.start, c.end)) << what;
  }
}

// A screen reader sets and reads the user's one selection, and finds the
// characters in view on the screen.
TEST_F(PaneAccessibility, SelectionAndCharactersOnTheScreen) {
  LogPane pane;
  pane.resize(300, 120);
  pane.show();
  for (int i = 0; i < 50; ++i) pane.append_text(QStringLiteral("line %1\n").arg(i, 2, 10, QChar(u'0')));
  QAccessibleTextInterface* text_interface = QAccessible::queryAccessibleInterface(&pane)->textInterface();
  const auto selection = [&] {
    int start = -7, end = -7;
    text_interface->selection(0, &start, &end);
    return std::make_tuple(text_interface->selectionCount(), start, end, text_interface->cursorPosition());
  };
  text_interface->setSelection(0, 5, 12);
  EXPECT_EQ(selection(), std::make_tuple(1, 5, 12, 12));
  EXPECT_EQ(pane.model().selected_text(), "00\nline");
  text_interface->setSelection(0, 12, 5);  // the cursor at the start
  EXPECT_EQ(selection(), std::make_tuple(1, 5, 12, 5));
  text_interface->addSelection(1, 3);  // the one selection moves
  EXPECT_EQ(selection(), std::make_tuple(1, 1, 3, 3));
  text_interface->removeSelection(0);
  EXPECT_EQ(selection(), std::make_tuple(0, 0, 0, 3));
  set_cursor(pane, 2, 0);
  QTest::keyClick(&pane, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(selection(), std::make_tuple(1, 16, 23, 23));

  const int seen = 8 * 2 + 6;  // the '2' of "line 02", in view
  const QRect box = text_interface->characterRect(seen);
  ASSERT_FALSE(box.isEmpty());
  EXPECT_EQ(text_interface->offsetAtPoint(box.center()), seen);
  const int below = 8 * 45 + 6;  // laid out only once in view
  EXPECT_TRUE(text_interface->characterRect(below).isEmpty());
  text_interface->scrollToSubstring(below, below + 1);
  EXPECT_EQ(text_interface->offsetAtPoint(text_interface->characterRect(below).center()), below);
}

// A reader that applies the pane's events to its copy of the text keeps the
// pane's text and cursor through appends (line ends split over two appends,
// lines broken at the line limit), the removal of old lines, the user's edits
// and its own. An append tells one insert, a removal of old lines one removal.
TEST_F(PaneAccessibility, AReaderThatAppliesTheEventsKeepsThePanesText) {
  LogPane pane;
  pane.resize(400, 200);
  pane.append_text(u"first\nsecond\n");
  ScreenReader reader(&pane);
  {
    OpenWindow window;  // made while a reader listens, as when one runs at the tool's start
    QAccessibleInterface* in_window = QAccessible::queryAccessibleInterface(window.log());
    EXPECT_EQ(in_window->role(), QAccessible::EditableText);
    ASSERT_NE(in_window->textInterface(), nullptr);
    EXPECT_EQ(in_window->textInterface()->text(0, -1), window.log()->model().text());
  }
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&pane);
  QAccessibleEditableTextInterface* editable = accessible->editableTextInterface();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string changes = "";  // checked when given
  };
  const std::vector<Step> steps = {
      {"an append", [&] { pane.append_text(u"third line\r"); }, "I"},
      {"an append that ends a CR LF", [&] { pane.append_text(u"\nfourth"); }, "I"},
      {"old lines removed", [&] { pane.drop_oldest_lines(3); }, "R"},
      {"typing",
       [&] {
         set_cursor(pane, 0, 2);
         QTest::keyClicks(&pane, "XY");
       }},
      {"Backspace", [&] { QTest::keyClick(&pane, Qt::Key_Backspace); }, "R"},
      {"Return", [&] { QTest::keyClick(&pane, Qt::Key_Return); }, "I"},
      {"a selection over lines deleted",
       [&] {
         set_cursor(pane, 0, 1);
         QTest::keyClick(&pane, Qt::Key_Down, Qt::ShiftModifier);
         QTest::keyClick(&pane, Qt::Key_Delete);
       },
       "R"},
      {"a paste of lines over a selection",
       [&] {
         QApplication::clipboard()->setText("p1\np2");
         QTest::keyClick(&pane, Qt::Key_Right, Qt::ShiftModifier);
         QTest::keyClick(&pane, Qt::Key_V, Qt::ControlModifier);
       },
       "U"},
      {"an append that breaks the last line, old text and all, at the limit",
       [&] {
         pane.set_line_limit(4);
         pane.append_text(u"abcdefg");
       },
       "I"},
      {"a pair completed by an append at the limit",
       [&] {
         pane.set_line_limit(2);
         pane.append_text(u"\na\xD83D");
         pane.append_text(std::u16string{0xDE00, u'b'});
       }},
      {"typing that breaks a line at the limit",
       [&] {
         pane.set_line_limit(6);
         set_cursor(pane, 0, 0);
         QTest::keyClicks(&pane, "0123456789");
       }},
      {"the reader's own edits",
       [&] {
         editable->insertText(3, "ins\nerted");
         editable->deleteText(0, 2);
         editable->replaceText(1, 4, "R");
       }},
      {"select all and delete",
       [&] {
         QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClick(&pane, Qt::Key_Delete);
       },
       "R"},
  };
  for (const Step& step : steps) {
    reader.changes.clear();
    step.act();
    EXPECT_EQ(reader.text, pane.model().text()) << step.what;
    EXPECT_EQ(reader.cursor, accessible->textInterface()->cursorPosition()) << step.what;
    if (!step.changes.empty()) {
      EXPECT_EQ(reader.changes, step.changes) << step.what;
    }
  }
}

// A paste or a drop of a long text goes in a slice a turn of the event loop:
// an event posted after it began is handled before it is all in, the pointer
// shows the pane busy until then, and what comes meanwhile lands as if the
// text had gone in at once (a key typed after it, a line of the tool's after
// it). Undo takes the whole of it back as one step.
TEST_F(PaneEditing, ALongPasteGoesInOverSeveralTurns) {
  QString pasted;
  // 1.2 M characters: five slices.
  for (int i = 0; i < 12'000; ++i) pasted += QStringLiteral("pasted line %1 ").arg(i).leftJustified(99, u'x') + u'\n';
  ASSERT_GT(pasted.size(), 4 * PANE_INSERT_SLICE);
  struct Case {
    const char* what;
    std::function<void(LogPane&)> meanwhile;
    QString after;  // what the pane ends with after the pasted text
    int undos;      // to take the pasted text back
    QString undone;
  };
  const std::vector<Case> cases = {
      {"nothing", [](LogPane&) {}, "", 1, "log\n"},
      {"a key typed", [](LogPane& pane) { QTest::keyClicks(&pane, "k"); }, "k", 2, "log\n"},
      {"a line of the tool's", [](LogPane& pane) { pane.append_text(u"tool line\n"); }, "tool line\n", 1,
       "log\ntool line\n"},
  };
  const auto drop = [](LogPane& pane, const QString& text) {
    QMimeData data;
    data.setText(text);
    const QPoint at = pane.character_box(pane.model().cursor()).center().toPoint();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(pane.viewport(), &enter);
    QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(pane.viewport(), &event);
  };
  for (const Case& c : cases) {
    for (const bool dropped : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dropped ? ", dropped" : ", pasted"));
      LogPane pane;
      pane.resize(400, 300);
      pane.append_text(u"log\n");
      set_cursor(pane, 1, 0);
      if (dropped) {
        drop(pane, pasted);
      } else {
        QApplication::clipboard()->setText(pasted);
        QTest::keyClick(&pane, Qt::Key_V, Qt::ControlModifier);
      }
      ASSERT_TRUE(pane.model().inserting());
      EXPECT_EQ(pane.viewport()->cursor().shape(), Qt::BusyCursor);
      bool handled_meanwhile = false;
      QMetaObject::invokeMethod(
          &pane,
          [&] {
            handled_meanwhile = pane.model().inserting();
            c.meanwhile(pane);
          },
          Qt::QueuedConnection);
      ASSERT_TRUE(wait_until([&] { return !pane.model().inserting(); }));
      EXPECT_TRUE(handled_meanwhile);
      EXPECT_TRUE(pane.model().text() == "log\n" + pasted + c.after);
      EXPECT_EQ(pane.viewport()->cursor().shape(), Qt::IBeamCursor);
      for (int i = 0; i < c.undos; ++i) QTest::keyClick(&pane, Qt::Key_Z, Qt::ControlModifier);
      EXPECT_EQ(pane.model().text(), c.undone);
    }
  }
}

// A paste larger than the pane's whole budget keeps its end, after a line
// that says so, and the pane keeps to its budget.
TEST_F(PaneMemory, APastePastTheBudgetKeepsItsEnd) {
  LogPane pane;
  pane.set_budget(100, 10'000);
  pane.append_text(u"log\n");
  set_cursor(pane, 1, 0);
  QString pasted;
  for (int i = 0; i < 1000; ++i) pasted += QStringLiteral("pasted %1\n").arg(i, 4, 10, QChar(u'0'));
  QApplication::clipboard()->setText(pasted);
  QTest::keyClick(&pane, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return !pane.model().inserting(); }));
  const QString text = pane.model().text();
  EXPECT_TRUE(text.startsWith(PaneText::cut_note() + "\npasted 0"));
  EXPECT_TRUE(text.endsWith("\npasted 0999\n"));
  EXPECT_TRUE(pasted.endsWith(text.sliced(PaneText::cut_note().size() + 1)));
  EXPECT_LE(pane.model().store().line_count(), 101);
  EXPECT_LE(pane.model().store().character_count(), 10'000);
}

// The selection is offered to other programs, not copied: its text is made
// when one of them asks for it, once, and is the selection as it is then.
TEST_F(PaneEditing, TheSelectionIsOfferedNotCopied) {
  int made = 0;
  OfferedText offer([&made] {
    ++made;
    return QStringLiteral("selected");
  });
  EXPECT_TRUE(offer.hasText());
  EXPECT_EQ(offer.formats(), QStringList{"text/plain"});
  EXPECT_EQ(made, 0);
  EXPECT_EQ(offer.text(), "selected");
  EXPECT_EQ(offer.data("text/plain"), QByteArray("selected"));
  EXPECT_EQ(made, 1);

  LogPane pane;
  pane.append_text(u"first line\nsecond line\n");
  pane.select_all();
  EXPECT_EQ(std::unique_ptr<QMimeData>(pane.offer_selection())->text(), "first line\nsecond line\n");
  set_cursor(pane, 0, 0);
  QTest::keyClick(&pane, Qt::Key_Down, Qt::ShiftModifier);
  const std::unique_ptr<QMimeData> line(pane.offer_selection());
  EXPECT_EQ(line->text(), "first line\n");
}
