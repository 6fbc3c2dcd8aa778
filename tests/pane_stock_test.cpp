// The log pane against what the stock text area does with the mouse, the
// keys, the clipboard, input methods, drops, its menu, its scroll bar and
// screen readers; and its find field. Runs on a real X display (Xvfb), where
// the primary selection exists.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QStyleHints>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <functional>
#include <vector>

#include "ui/pane/find_bar.h"
#include "support/pane_helpers.h"
#include "ui/pane/log_pane.h"
#include "ui/pane/offered_text.h"

namespace {

QString u16(const char16_t* text) { return QString::fromStdU16String(text); }

// A place, where a macro's arguments cannot hold braces.
Place P(qint64 line, qsizetype column) { return {line, column}; }

// A mouse event as the window system delivers it, at a time of the test's choosing.
void mouse(LogPane& pane, QEvent::Type type, QPointF at, Qt::MouseButtons held, quint64 time) {
  QMouseEvent event(type, at, pane.viewport()->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
  event.setTimestamp(time);
  QApplication::sendEvent(pane.viewport(), &event);
}

void type_text(QWidget* widget, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &press);
}

// The point in the viewport of a place's character.
QPointF point_of(const LogPane& pane, Place place) { return pane.character_box(place).center(); }

// A shown pane of the given size holding the text.
struct ShownPane {
  explicit ShownPane(const QString& text, QSize size = {300, 200}) {
    pane.resize(size);
    pane.show();
    pane.append_text(text);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&pane));
  }
  LogPane pane;
};

int rows_in_view(const LogPane& pane) {
  return (pane.viewport()->height() - 2 * LogPane::TEXT_MARGIN) / pane.line_height();
}

// The line at the top of the view.
qsizetype top_line(const LogPane& pane) {
  return static_cast<qsizetype>(pane.place_at_point({LogPane::TEXT_MARGIN, LogPane::TEXT_MARGIN + 1.0}).line -
                                pane.store().first_number());
}

}  // namespace

// One click places the cursor, two select a word and a drag then goes by
// words, three select the whole line with its line end.
TEST(PaneStock, ClicksSelectCharactersWordsAndLines) {
  ShownPane shown("alpha beta gamma delta\nnext line\n");
  LogPane& pane = shown.pane;
  const QPointF beta = point_of(pane, {0, 7});
  quint64 time = 1000;
  mouse(pane, QEvent::MouseButtonPress, beta, Qt::LeftButton, time);
  mouse(pane, QEvent::MouseButtonRelease, beta, Qt::NoButton, time += 10);
  EXPECT_EQ(pane.model().cursor(), P(0, 7));
  mouse(pane, QEvent::MouseButtonPress, beta, Qt::LeftButton, time += 10);
  mouse(pane, QEvent::MouseButtonDblClick, beta, Qt::LeftButton, time += 10);
  EXPECT_EQ(pane.model().selected_text(), "beta");
  mouse(pane, QEvent::MouseMove, point_of(pane, {0, 13}), Qt::LeftButton, time += 10);
  EXPECT_EQ(pane.model().selected_text(), "beta gamma");
  mouse(pane, QEvent::MouseMove, point_of(pane, {0, 1}), Qt::LeftButton, time += 10);
  EXPECT_EQ(pane.model().selected_text(), "alpha beta");
  mouse(pane, QEvent::MouseButtonRelease, beta, Qt::NoButton, time += 10);
  mouse(pane, QEvent::MouseButtonPress, beta, Qt::LeftButton, time += 10);
  mouse(pane, QEvent::MouseButtonRelease, beta, Qt::NoButton, time += 10);
  EXPECT_EQ(pane.model().selected_text(), "alpha beta gamma delta\n");
  // Long after the double click, a press is a click again.
  mouse(pane, QEvent::MouseButtonPress, beta, Qt::LeftButton, time += 10);
  mouse(pane, QEvent::MouseButtonDblClick, beta, Qt::LeftButton, time += 10);
  mouse(pane, QEvent::MouseButtonRelease, beta, Qt::NoButton, time += 10);
  mouse(pane, QEvent::MouseButtonPress, point_of(pane, {1, 2}), Qt::LeftButton, time += 5000);
  mouse(pane, QEvent::MouseButtonRelease, point_of(pane, {1, 2}), Qt::NoButton, time += 10);
  EXPECT_FALSE(pane.model().has_selection());
  EXPECT_EQ(pane.model().cursor(), P(1, 2));
}

// Held below the pane, the mouse keeps the view moving and the selection
// growing, without moving again.
TEST(PaneStock, SelectingPastAnEdgeKeepsScrolling) {
  QString text;
  for (int i = 0; i < 200; ++i) text += QStringLiteral("line %1\n").arg(i);
  ShownPane shown(text);
  LogPane& pane = shown.pane;
  set_cursor(pane, 0, 0);
  QScrollBar* bar = pane.verticalScrollBar();
  const QPointF start = point_of(pane, {0, 0});
  mouse(pane, QEvent::MouseButtonPress, start, Qt::LeftButton, 1000);
  mouse(pane, QEvent::MouseMove, {start.x(), pane.viewport()->height() + 20.0}, Qt::LeftButton, 1010);
  const int after_move = bar->value();
  QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= after_move + 5, 60000);
  EXPECT_GT(pane.model().cursor().line, rows_in_view(pane));
  mouse(pane, QEvent::MouseButtonRelease, start, Qt::NoButton, 1020);
  const int released = bar->value();
  QTest::qWait(200);
  EXPECT_EQ(bar->value(), released);
}

// A selection made by keys or by Select All becomes the primary selection,
// as one made by the mouse does. The pane offers it, its text made only when
// asked for (a middle click in the pane itself too), and gives it up once
// nothing is selected.
TEST(PaneStock, AnySelectionBecomesThePrimarySelection) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_TRUE(clipboard->supportsSelection());
  ShownPane shown("first line\nsecond line");
  LogPane& pane = shown.pane;
  set_cursor(pane, 0, 0);
  // The offer comes once the key's event is done.
  QTest::keyClick(&pane, Qt::Key_Right, Qt::ShiftModifier | Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_NE(dynamic_cast<const OfferedText*>(clipboard->mimeData(QClipboard::Selection)), nullptr);
  EXPECT_EQ(clipboard->text(QClipboard::Selection), "first ");
  QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_EQ(clipboard->text(QClipboard::Selection), "first line\nsecond line");
  // A middle click in the pane pastes the pane's own selection where it clicks.
  const QPoint end = (pane.character_box(pane.model().store().end()).topLeft() + QPointF(1, 2)).toPoint();
  QTest::mouseClick(pane.viewport(), Qt::MiddleButton, {}, end);
  EXPECT_EQ(pane.model().text(), "first line\nsecond linefirst line\nsecond line");
  QCoreApplication::processEvents();
  EXPECT_FALSE(clipboard->ownsSelection());
}

// Keys that move as the stock text area's do.
TEST(PaneStock, KeysMoveAsTheStockTextAreaDoes) {
  QString lines;
  for (int i = 0; i < 100; ++i) lines += QStringLiteral("line %1\n").arg(i, 2, 10, QChar(u'0'));
  struct Case {
    const char* what;
    QString text;
    Place cursor;
    std::function<void(LogPane&)> act;
    std::function<void(LogPane&)> check;
  };
  const std::vector<Case> cases = {
      {"PageDown moves the view and the cursor by a page", lines, {2, 3},
       [](LogPane& pane) { QTest::keyClick(&pane, Qt::Key_PageDown); },
       [](LogPane& pane) {
         const int page = rows_in_view(pane);
         EXPECT_EQ(top_line(pane), page);
         EXPECT_EQ(pane.model().cursor(), P(2 + page, 3));
       }},
      {"PageUp back", lines, {2, 3},
       [](LogPane& pane) {
         QTest::keyClick(&pane, Qt::Key_PageDown);
         QTest::keyClick(&pane, Qt::Key_PageUp);
       },
       [](LogPane& pane) {
         EXPECT_EQ(top_line(pane), 0);
         EXPECT_EQ(pane.model().cursor(), P(2, 3));
       }},
      {"Left ends a selection at its start", "abcdef", {0, 1},
       [](LogPane& pane) {
         for (int i = 0; i < 3; ++i) QTest::keyClick(&pane, Qt::Key_Right, Qt::ShiftModifier);
         QTest::keyClick(&pane, Qt::Key_Left);
       },
       [](LogPane& pane) {
         EXPECT_FALSE(pane.model().has_selection());
         EXPECT_EQ(pane.model().cursor(), P(0, 1));
       }},
      {"Right ends a selection at its end", "abcdef", {0, 4},
       [](LogPane& pane) {
         for (int i = 0; i < 3; ++i) QTest::keyClick(&pane, Qt::Key_Left, Qt::ShiftModifier);
         QTest::keyClick(&pane, Qt::Key_Right);
       },
       [](LogPane& pane) {
         EXPECT_FALSE(pane.model().has_selection());
         EXPECT_EQ(pane.model().cursor(), P(0, 4));
       }},
      {"Left in a right-to-left line goes on in the text", u16(u"\u05E9\u05DC\u05D5\u05DD"), {0, 1},
       [](LogPane& pane) { QTest::keyClick(&pane, Qt::Key_Left); },
       [](LogPane& pane) { EXPECT_EQ(pane.model().cursor(), P(0, 2)); }},
      {"Right in a right-to-left line goes back", u16(u"\u05E9\u05DC\u05D5\u05DD"), {0, 1},
       [](LogPane& pane) { QTest::keyClick(&pane, Qt::Key_Right); },
       [](LogPane& pane) { EXPECT_EQ(pane.model().cursor(), P(0, 0)); }},
      {"a caret at the very end stays there when text comes", "log\n", {1, 0},
       [](LogPane& pane) {
         pane.append_text(u"new line\n");
         QTest::keyClicks(&pane, "typed");
       },
       [](LogPane& pane) { EXPECT_EQ(pane.model().text(), "log\nnew line\ntyped"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShownPane shown(c.text);
    set_cursor(shown.pane, c.cursor.line, 0);
    shown.pane.set_selection(c.cursor, c.cursor);
    c.act(shown.pane);
    c.check(shown.pane);
  }
}

// Format characters can be typed, so a family typed key by key keeps its
// joiners; an input method's composing text shows, underlined, before it is
// committed, and its commit replaces the range it names.
TEST(PaneStock, FormatCharactersAndComposingText) {
  ShownPane shown("");
  LogPane& pane = shown.pane;
  const std::vector<QString> keys = {u16(u"\U0001F468"), u16(u"\u200D"), u16(u"\U0001F469"), u16(u"\u200C"),
                                     u16(u"\u200B"),     u16(u"\u200F"), u16(u"\u00AD"),     u16(u"\uE000")};
  QString all;
  for (const QString& key : keys) {
    type_text(&pane, key);
    all += key;
  }
  EXPECT_EQ(pane.model().text(), all);

  pane.select_all();
  QTest::keyClick(&pane, Qt::Key_Delete);
  pane.append_text(u"abcd");
  set_cursor(pane, 0, 4);
  const QImage before = pane.viewport()->grab().toImage();
  QInputMethodEvent composing("xy", {});
  QApplication::sendEvent(&pane, &composing);
  EXPECT_EQ(pane.model().text(), "abcd");
  EXPECT_NE(pane.viewport()->grab().toImage(), before);
  QInputMethodEvent commit;
  commit.setCommitString("X", -2, 1);
  QApplication::sendEvent(&pane, &commit);
  EXPECT_EQ(pane.model().text(), "abXd");
  EXPECT_EQ(pane.viewport()->grab().toImage().isNull(), false);
}

// Text dropped on the pane goes in where it is dropped; the pane's own
// selection dragged within it moves there.
TEST(PaneStock, DropsInsertAndDragsMoveText) {
  ShownPane shown("alpha beta\ngamma");
  LogPane& pane = shown.pane;
  QMimeData data;
  data.setText("dropped ");
  const QPoint at = (pane.character_box({1, 0}).topLeft() + QPointF(1, 2)).toPoint();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pane.viewport(), &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pane.viewport(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(pane.model().text(), "alpha beta\ndropped gamma");
  EXPECT_EQ(pane.model().cursor(), P(1, 8));
  EXPECT_FALSE(pane.model().has_selection());

  // A drag of "alpha" to the end of the text.
  pane.set_selection({0, 0}, {0, 5});
  const QPointF from = point_of(pane, {0, 2});
  const QPointF to = pane.character_box(pane.store().end()).topLeft() + QPointF(2, 2);
  QTimer::singleShot(0, &pane, [&] {
    QTest::mouseMove(pane.viewport(), to.toPoint());
    QTest::mouseRelease(pane.viewport(), Qt::LeftButton, {}, to.toPoint());
  });
  mouse(pane, QEvent::MouseButtonPress, from, Qt::LeftButton, 1000);
  mouse(pane, QEvent::MouseMove, from + QPointF(QApplication::startDragDistance() + 5, 0), Qt::LeftButton, 1010);
  EXPECT_EQ(pane.model().text(), " beta\ndropped gammaalpha");
  EXPECT_EQ(pane.model().cursor(), P(1, 18));
  EXPECT_FALSE(pane.model().has_selection());
  // The move is one step to undo, as in the stock text area.
  QTest::keyClick(&pane, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(pane.model().text(), "alpha beta\ndropped gamma");
  QTest::keyClick(&pane, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(pane.model().text(), " beta\ndropped gammaalpha");
}

// A middle click with nothing in the primary selection still moves the caret
// as a click does: the text typed before it is a step of its own to undo.
TEST(PaneStock, AMiddleClickMovesTheCaretAsAClickDoes) {
  ShownPane shown("log\n");
  LogPane& pane = shown.pane;
  ASSERT_TRUE(QGuiApplication::clipboard()->supportsSelection());
  QGuiApplication::clipboard()->setText(QString(), QClipboard::Selection);
  set_cursor(pane, 1, 0);
  QTest::keyClicks(&pane, "ab");
  const QPoint end = (pane.character_box(pane.model().cursor()).topLeft() + QPointF(1, 2)).toPoint();
  QTest::mouseClick(pane.viewport(), Qt::MiddleButton, {}, end);
  EXPECT_EQ(pane.model().cursor(), P(1, 2));
  QTest::keyClicks(&pane, "c");
  QTest::keyClick(&pane, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(pane.model().text(), "log\nab");
}

// The context menu has undo and redo, and shows the shortcuts.
TEST(PaneStock, TheMenuUndoesAndShowsShortcuts) {
  ShownPane shown("log\n");
  LogPane& pane = shown.pane;
  set_cursor(pane, 1, 0);
  QTest::keyClicks(&pane, "typed");
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), pane.viewport()->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(pane.viewport(), &event);
  auto* menu = pane.findChild<QMenu*>("logPaneMenu");
  ASSERT_NE(menu, nullptr);
  std::vector<QString> labels;
  for (QAction* action : menu->actions()) labels.push_back(action->text());
  const auto has = [&](const QString& label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
  EXPECT_TRUE(has("&Undo\tCtrl+Z"));
  EXPECT_TRUE(has("&Redo\tCtrl+Shift+Z"));
  EXPECT_TRUE(has("&Copy\tCtrl+C"));
  EXPECT_TRUE(has("Select All\tCtrl+A"));
  menu->actions().front()->trigger();
  EXPECT_EQ(pane.model().text(), "log\n");
  menu->close();
}

// Triple clicks, drops, the input method and the menu, side by side as the
// key and click tables of test_pane: each row runs on the stock
// QPlainTextEdit and on the pane, with the same text, size and font, acting
// at the same place of the text (where each widget shows it), and compares
// the text, the caret's offset and the selection. Not side by side, and why:
// a drag-move (the stock area's drag runs the window system's drag loop,
// which sent events cannot drive; the pane's is tested above), and the
// scrolling while a selection is dragged past an edge (it runs on a timer).
TEST(PaneStock, ClicksDropsInputAndMenuAsTheStockTextAreaDoes) {
  // An area under test: the widget keys go to, the one the mouse acts on,
  // where a place's character shows, and the outcome.
  struct Area {
    QWidget* widget;
    QWidget* viewport;
    std::function<QPoint(qsizetype line, qsizetype column)> point;
    std::function<QMenu*()> menu;
  };
  struct Outcome {
    QString text;
    qsizetype caret = 0;
    QString selected;
    bool operator==(const Outcome&) const = default;
  };
  const auto send_mouse = [](const Area& area, QEvent::Type type, QPoint at, quint64 time) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, area.viewport->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    event.setTimestamp(time);
    QApplication::sendEvent(area.viewport, &event);
  };
  const auto triple_click = [&](const Area& area, QPoint at) {
    quint64 time = 1000;
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                              QEvent::MouseButtonRelease, QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
      send_mouse(area, type, at, time++);
  };
  const auto drop = [](const Area& area, QPoint at, const QString& text) {
    QMimeData data;
    data.setText(text);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area.viewport, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area.viewport, &move);
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area.viewport, &dropped);
  };
  const auto commit = [](const Area& area, const QString& text, int from, int length) {
    QInputMethodEvent event;
    event.setCommitString(text, from, length);
    QApplication::sendEvent(area.widget, &event);
  };
  const auto menu_action = [](const Area& area, const QString& label) {
    QMenu* menu = area.menu();
    for (QAction* action : menu->actions()) {
      if (action->text() == label) action->trigger();
    }
    delete menu;
  };
  struct Case {
    const char* what;
    std::function<void(const Area&)> act;
    Outcome expected;
  };
  const QString start = QStringLiteral("abc def\nghi jkl\nmno");
  const std::vector<Case> cases = {
      {"a triple click selects the line with its line end",
       [&](const Area& a) { triple_click(a, a.point(1, 5)); }, {start, 16, "ghi jkl\n"}},
      {"a triple click on the last line selects it to the end",
       [&](const Area& a) { triple_click(a, a.point(2, 1)); }, {start, 19, "mno"}},
      {"a drop goes in where it lands, the caret after it",
       [&](const Area& a) { drop(a, a.point(1, 4), "new "); },
       {"abc def\nghi new jkl\nmno", 16, ""}},
      {"a drop of lines with CR LF keeps them as lines",
       [&](const Area& a) { drop(a, a.point(0, 0), "x\r\ny\n"); },
       {"x\ny\nabc def\nghi jkl\nmno", 4, ""}},
      {"the input method commits where the caret is",
       [&](const Area& a) { QTest::mouseClick(a.viewport, Qt::LeftButton, {}, a.point(0, 3)); commit(a, "\u00fc", 0, 0); },
       {"abc\u00fc def\nghi jkl\nmno", 4, ""}},
      {"the input method replaces the characters it names",
       [&](const Area& a) { QTest::mouseClick(a.viewport, Qt::LeftButton, {}, a.point(0, 3)); commit(a, "X", -2, 1); },
       {"aXc def\nghi jkl\nmno", 3, ""}},
      {"the input method replaces up to the caret",
       [&](const Area& a) { QTest::mouseClick(a.viewport, Qt::LeftButton, {}, a.point(0, 3)); commit(a, "XY", -1, 1); },
       {"abXY def\nghi jkl\nmno", 4, ""}},
      {"the menu's Select All",
       [&](const Area& a) { menu_action(a, QCoreApplication::translate("QWidgetTextControl", "Select All") + "\tCtrl+A"); },
       {start, 19, start}},
      {"the menu's Undo after typing",
       [&](const Area& a) {
         QTest::mouseClick(a.viewport, Qt::LeftButton, {}, a.point(2, 3));
         QTest::keyClicks(a.widget, "pq");
         menu_action(a, QCoreApplication::translate("QWidgetTextControl", "&Undo") + "\tCtrl+Z");
       },
       {start, 19, ""}},
  };
  // Double clicks and triple clicks are told apart by time: a machine busy
  // between two of a row's events must not turn a triple click into a click.
  QStyleHints* hints = QGuiApplication::styleHints();
  const int interval = hints->mouseDoubleClickInterval();
  hints->setMouseDoubleClickInterval(60'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QPlainTextEdit edit;
    edit.resize(400, 200);
    edit.show();
    edit.setPlainText(start);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    const Area stock{&edit, edit.viewport(),
                     [&](qsizetype line, qsizetype column) {
                       QTextCursor cursor(edit.document()->findBlockByNumber(static_cast<int>(line)));
                       cursor.setPosition(cursor.position() + static_cast<int>(column));
                       const QRect box = edit.cursorRect(cursor);
                       return QPoint(box.left() + 1, box.center().y());
                     },
                     [&] { return edit.createStandardContextMenu(); }};
    c.act(stock);
    QString selected = edit.textCursor().selectedText();
    selected.replace(QChar::ParagraphSeparator, u'\n');
    const Outcome theirs{edit.toPlainText(), edit.textCursor().position(), selected};

    ShownPane shown(start, {400, 200});
    LogPane& pane = shown.pane;
    const Area ours{&pane, pane.viewport(),
                    [&](qsizetype line, qsizetype column) {
                      const QRectF box = pane.character_box(pane_place(pane, line, column));
                      return QPoint(static_cast<int>(box.left()) + 1, static_cast<int>(box.center().y()));
                    },
                    [&] {
                      QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                                              pane.viewport()->mapToGlobal(QPoint(10, 10)));
                      QApplication::sendEvent(pane.viewport(), &event);
                      auto* menu = pane.findChild<QMenu*>("logPaneMenu");
                      menu->close();
                      return menu;
                    }};
    c.act(ours);
    const LineStore& store = pane.store();
    const Outcome mine{pane.model().text(), static_cast<qsizetype>(store.offset_of(pane.model().cursor()) - store.origin()),
                       pane.model().selected_text()};
    EXPECT_EQ(mine.text, c.expected.text);
    EXPECT_EQ(mine.caret, c.expected.caret);
    EXPECT_EQ(mine.selected, c.expected.selected);
    EXPECT_EQ(mine.text, theirs.text);
    EXPECT_EQ(mine.caret, theirs.caret);
    EXPECT_EQ(mine.selected, theirs.selected);
  }
  hints->setMouseDoubleClickInterval(interval);
}

// The scroll bar counts rows: its slider goes through a wrapped line of
// 100,000 characters a row at a time.
TEST(PaneStock, TheScrollBarMovesByRowsThroughAWrappedLine) {
  QString words;
  while (words.size() < 100'000) words += "word ";
  ShownPane shown("before\n" + words + "\nafter", {200, 150});
  LogPane& pane = shown.pane;
  QScrollBar* bar = pane.verticalScrollBar();
  EXPECT_GT(bar->maximum(), 1000);
  const LineStore& store = pane.store();
  qint64 previous = -1;
  for (int value = 100; value < 110; ++value) {
    bar->setValue(value);
    const qint64 top = store.offset_of(pane.place_at_point({LogPane::TEXT_MARGIN, LogPane::TEXT_MARGIN + 1.0}));
    if (previous >= 0) {
      EXPECT_GT(top, previous) << value;
      EXPECT_LT(top - previous, 60) << value;  // a row of about 25 characters, not a line of 4096
    }
    previous = top;
  }
}

// Once the lines have been seen, every value of the slider stands for one row
// and back, across the blocks the row counts are summed in.
TEST(PaneStock, SliderValuesAndRowsMatchOverManyWrappedLines) {
  QString lines;
  for (int i = 0; i < 2500; ++i) lines += QStringLiteral("line %1 ").arg(i) + QString(50, u'w') + u'\n';
  ShownPane shown(lines, {200, 150});
  LogPane& pane = shown.pane;
  set_cursor(pane, 0, 0);
  while (cursor_line(pane) < pane.model().store().line_count() - 1) QTest::keyClick(&pane, Qt::Key_PageDown);
  QScrollBar* bar = pane.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 2 * 2500);
  for (int value : {0, 1, 999, 2047, 2048, 3001, 4500, bar->maximum() - 1}) {
    bar->setValue(value);
    pane.append_text(u"x");  // the bar is set again from the view's top
    EXPECT_EQ(bar->value(), value);
  }
}

// Empty lines in a selection show it, as a blank's width of highlight.
TEST(PaneStock, SelectedEmptyLinesShowTheSelection) {
  ShownPane shown("a\n\n\nb");
  LogPane& pane = shown.pane;
  const QColor highlight = pane.palette().color(QPalette::Highlight);
  const QPoint empty_line(LogPane::TEXT_MARGIN + 1, LogPane::TEXT_MARGIN + pane.line_height() * 3 / 2);
  EXPECT_NE(pane.viewport()->grab().toImage().pixelColor(empty_line), highlight);
  pane.select_all();
  EXPECT_EQ(pane.viewport()->grab().toImage().pixelColor(empty_line), highlight);
}

// The wheel scrolls the pane and leaves the keyboard focus where it was.
TEST(PaneStock, TheWheelScrollsWithoutTakingTheFocus) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  auto* pane = new LogPane;
  layout->addWidget(field);
  layout->addWidget(pane);
  window.resize(300, 300);
  window.show();
  QApplication::setActiveWindow(&window);
  field->setFocus();
  QTRY_VERIFY(field->hasFocus());
  for (int i = 0; i < 100; ++i) pane->append_text(QStringLiteral("line %1\n").arg(i));
  pane->verticalScrollBar()->setValue(0);
  const QPointF at(20, 20);
  QWheelEvent wheel(at, pane->viewport()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(pane->viewport(), &wheel);
  EXPECT_GT(pane->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(field->hasFocus());
}

// Lines cut at the limit read as written: in a copy, a select-all and to a
// screen reader, which gets rows for lines and the pane's font and colours.
TEST(PaneStock, CutLinesReadAsWrittenAndReadersGetRows) {
  ShownPane shown("", {120, 150});
  LogPane& pane = shown.pane;
  pane.set_line_limit(30);
  const QString line = QString(75, u'x') + "\nwords that wrap here";
  pane.append_text(line);
  ASSERT_EQ(pane.model().store().line_count(), 4);
  pane.select_all();
  QTest::keyClick(&pane, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), line);
  QAccessibleTextInterface* reader = QAccessible::queryAccessibleInterface(&pane)->textInterface();
  EXPECT_EQ(reader->text(0, reader->characterCount()), line);

  int start = -1, end = -1;
  const int second_line = 76;
  const QString row = reader->textAtOffset(second_line, QAccessible::LineBoundary, &start, &end);
  EXPECT_EQ(start, second_line);
  EXPECT_GT(end, second_line);
  EXPECT_LT(end, line.size());
  EXPECT_TRUE(row.startsWith("words"));
  const QString paragraph = reader->textAtOffset(second_line, QAccessible::ParagraphBoundary, &start, &end);
  EXPECT_EQ(paragraph, line.mid(second_line));
  EXPECT_EQ(reader->textAtOffset(3, QAccessible::ParagraphBoundary, &start, &end), QString(75, u'x') + "\n");

  const QString attributes = reader->attributes(0, &start, &end);
  EXPECT_TRUE(attributes.contains("font-family:\"" + pane.font().family() + "\"")) << attributes.toStdString();
  EXPECT_TRUE(attributes.contains("color:rgb(")) << attributes.toStdString();
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(0, static_cast<int>(line.size())));
}

// Ctrl+F opens the find field; Enter and F3 go forward, Shift+Enter back,
// round the text; a capital makes the case count; Escape closes it.
TEST(PaneFind, GoesFromMatchToMatchWithSmartCase) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* pane = new LogPane;
  layout->addWidget(pane);
  window.resize(400, 300);
  window.show();
  QApplication::setActiveWindow(&window);
  pane->append_text(u"alpha Beta gamma\nbeta BETA\nend");
  pane->setFocus();
  set_cursor(pane, 0, 0);
  QTest::keyClick(pane, Qt::Key_F, Qt::ControlModifier);
  auto* field = pane->findChild<QLineEdit*>("findField");
  ASSERT_NE(field, nullptr);
  QTRY_VERIFY(field->hasFocus());
  field->setText("beta");
  const auto go = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(field, key, modifiers);
    return std::make_pair(pane->model().selected_text(), pane->model().cursor());
  };
  EXPECT_EQ(go(Qt::Key_Return), std::make_pair(QString("Beta"), P(0, 10)));
  EXPECT_EQ(go(Qt::Key_Return), std::make_pair(QString("beta"), P(1, 4)));
  EXPECT_EQ(go(Qt::Key_F3), std::make_pair(QString("BETA"), P(1, 9)));
  EXPECT_EQ(go(Qt::Key_Return), std::make_pair(QString("Beta"), P(0, 10)));  // round again
  EXPECT_EQ(go(Qt::Key_Return, Qt::ShiftModifier), std::make_pair(QString("BETA"), P(1, 9)));
  field->setText("BETA");
  EXPECT_EQ(go(Qt::Key_Return), std::make_pair(QString("BETA"), P(1, 9)));
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_TRUE(field->parentWidget()->isHidden());
  QTRY_VERIFY(pane->hasFocus());
}

// Over half a million kept lines the search goes on in slices, turn after
// turn, and finds a match that spans a cut of a long line.
TEST(PaneFind, SearchesHalfAMillionLinesInSlices) {
  LogPane pane;
  QString lines;
  for (int i = 0; i < 500'000; ++i) lines += QStringLiteral("line %1\n").arg(i);
  pane.append_text(lines);
  pane.set_line_limit(10);
  pane.append_text(u"0123456needle789\n");
  set_cursor(pane, 0, 0);
  pane.open_find();
  auto* bar = pane.findChild<FindBar*>("findBar");
  pane.findChild<QLineEdit*>("findField")->setText("needle");
  bar->go(1);
  EXPECT_TRUE(pane.model().searching());  // not done within the one turn
  QTRY_VERIFY_WITH_TIMEOUT(!pane.model().searching(), 120000);
  EXPECT_EQ(pane.model().selected_text(), "needle") << pane.findChild<QLineEdit*>("findField")->styleSheet().toStdString();
}
