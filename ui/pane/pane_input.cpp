// The log pane's keys (a table of moves and one of commands), its cursor and
// selection, and the user's edits with their undo.
#include <QApplication>
#include <QClipboard>
#include <QInputMethod>
#include <QKeyEvent>
#include <QPointer>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <functional>

#include "ui/pane/find_bar.h"
#include "ui/pane/log_pane.h"
#include "ui/pane/offered_text.h"

namespace {

// Whether a typed text may go into the pane: anything but control characters
// (format characters such as joiners and marks go in), and the tab.
bool _typeable(QStringView text) {
  if (text.isEmpty()) return false;
  return std::none_of(text.begin(), text.end(), [](QChar c) {
    return c.category() == QChar::Other_Control && c != u'\t';
  });
}

}  // namespace

// ----- moves -------------------------------------------------------------------

Place LogPane::_step(Place from, int direction, QTextLayout::CursorMode mode) const {
  const QString& line = store().line_at(from.line);
  const int column = static_cast<int>(from.column);
  // Where a long line was cut, both sides of the cut are one place in the text.
  if (direction > 0) {
    if (from.column < line.size()) return {from.line, _layout(from.line).layout->nextCursorPosition(column, mode)};
    if (from.line == store().last_number()) return from;
    const Place next{from.line + 1, 0};
    return store().goes_on(from.line) ? _step(next, 1, mode) : next;
  }
  if (from.column > 0) return {from.line, _layout(from.line).layout->previousCursorPosition(column, mode)};
  if (from.line == store().first_number()) return from;
  const Place previous{from.line - 1, store().line_at(from.line - 1).size()};
  return store().goes_on(from.line - 1) ? _step(previous, -1, mode) : previous;
}

// Left and right as the screen shows them: in a right-to-left line, right
// goes towards the line's start.
Place LogPane::_visual_step(Place from, int direction, QTextLayout::CursorMode mode) const {
  return _step(from, store().line_at(from.line).isRightToLeft() ? -direction : direction, mode);
}

// The place `rows` rows above (negative) or below, as near the goal column
// as the row allows.
Place LogPane::_row_step(Place from, int rows) const {
  const Layout here = _layout(from.line);
  const QTextLine line = here.layout->lineForTextPosition(static_cast<int>(from.column));
  const qreal x = goal_x_ >= 0 ? goal_x_ : (line.isValid() ? line.cursorToX(static_cast<int>(from.column)) : 0);
  const Row row = _row_of(from);
  if (rows < 0 && from.line == store().first_number() && row.row == 0) return store().start();
  if (rows > 0 && from.line == store().last_number() && row.row == here.rows - 1) return store().end();
  const Row target = _moved(row, rows);
  const QTextLine goal_row = _layout(target.line).layout->lineAt(target.row);
  return {target.line, goal_row.isValid() ? goal_row.xToCursor(x) : 0};
}

Place LogPane::_row_edge(Place from, bool end) const {
  const Layout here = _layout(from.line);
  const QTextLine line = here.layout->lineForTextPosition(static_cast<int>(from.column));
  if (!line.isValid()) return {from.line, 0};
  if (!end) return {from.line, line.textStart()};
  qsizetype edge = line.textStart() + line.textLength();
  // A wrapped row ends before the blank it was broken at.
  if (line.lineNumber() < here.rows - 1 && edge > line.textStart() && store().line_at(from.line)[edge - 1].isSpace()) {
    --edge;
  }
  return {from.line, edge};
}

// The word, or the whole line with its line end, around a place.
std::pair<Place, Place> LogPane::_unit_around(Place place, Unit unit) const {
  if (unit == Unit::line) {
    const auto [first, last] = store().whole_line(place.line);
    const Place end = last < store().last_number() ? Place{last + 1, 0} : store().end();
    return {{first, 0}, end};
  }
  const QString& line = store().line_at(place.line);
  if (unit != Unit::word || line.isEmpty()) return {place, place};
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, line);
  words.setPosition(std::min(place.column, line.size() - 1) + 1);
  const qsizetype start = std::max<qsizetype>(words.toPreviousBoundary(), 0);
  words.setPosition(start);
  qsizetype end = words.toNextBoundary();
  if (end < 0) end = line.size();
  return {{place.line, start}, {place.line, end}};
}

void LogPane::_select(Place anchor, Place cursor, bool keep_goal) {
  text_.set_selection(anchor, cursor);
  if (!keep_goal) goal_x_ = -1;
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  ensure_visible(text_.cursor());
  _restart_blink();
  viewport()->update();
  _selection_changed();
}

void LogPane::_move_cursor(Place to, bool extend_selection, bool keep_goal) {
  _select(extend_selection ? text_.anchor() : to, to, keep_goal);
}

// A page up or down moves the view by a page and the cursor with it.
void LogPane::_page(int direction, bool extend_selection) {
  const int rows = direction * _rows_in_view();
  if (goal_x_ < 0) {
    const QTextLine line = _layout(cursor().line).layout->lineForTextPosition(static_cast<int>(cursor().column));
    if (line.isValid()) goal_x_ = line.cursorToX(static_cast<int>(cursor().column));
  }
  const Place to = _row_step(cursor(), rows);
  _set_top(_moved(top_, rows));
  _move_cursor(to, extend_selection, true);
}

void LogPane::set_selection(Place anchor, Place cursor) { _select(anchor, cursor); }

void LogPane::select_all() {
  goal_x_ = -1;
  text_.select_all();
  _selection_changed();
}

// Any selection, made by the mouse or the keys, becomes the X11 primary
// selection, once the event that made it is done. The pane offers it: the
// text is made only if another program asks for it.
void LogPane::_selection_changed() {
  if (!QGuiApplication::clipboard()->supportsSelection()) return;
  if (!has_selection()) {
    _release_selection();
    return;
  }
  if (offer_queued_) return;
  offer_queued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        offer_queued_ = false;
        if (!has_selection()) return;
        QMimeData* offer = offer_selection();
        offered_ = offer;
        QGuiApplication::clipboard()->setMimeData(offer, QClipboard::Selection);
      },
      Qt::QueuedConnection);
}

QMimeData* LogPane::offer_selection() const {
  return new OfferedText([pane = QPointer<const LogPane>(this)] { return pane ? pane->selected_text() : QString(); });
}

void LogPane::_release_selection() {
  if (offered_.isNull() || QCoreApplication::instance() == nullptr) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->mimeData(QClipboard::Selection) == offered_) clipboard->clear(QClipboard::Selection);
  offered_ = nullptr;
}

void LogPane::_restart_blink() {
  if (!hasFocus()) return;
  cursor_shown_ = true;
  const int flash = QGuiApplication::styleHints()->cursorFlashTime();
  if (flash >= 2)
    blink_.start(flash / 2, this);
  else
    blink_.stop();
}

// ----- the user's edits --------------------------------------------------------

void LogPane::_insert_typed(QStringView text) { text_.replace_selection(text); }

void LogPane::_remove_selection() { text_.replace_selection({}); }

// After an edit (the user's, an undo or redo, a screen reader's): the caret
// the model put after it is shown.
void LogPane::_edited() {
  _keep_inserting();
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  _forget_layouts();
  goal_x_ = -1;
  _sync_scroll_bar();
  ensure_visible(cursor());
  _restart_blink();
  viewport()->update();
  emit text_changed();
}

// One slice a turn: the events that came meanwhile (keys, clicks, paints,
// the tool's appends) go between two slices.
void LogPane::_keep_inserting() {
  if (!text_.inserting()) {
    if (busy_) viewport()->setCursor(Qt::IBeamCursor);
    busy_ = false;
    return;
  }
  if (!busy_) viewport()->setCursor(Qt::BusyCursor);
  busy_ = true;
  if (slice_queued_) return;
  slice_queued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        slice_queued_ = false;
        text_.insert_slice();
      },
      Qt::QueuedConnection);
}

void LogPane::_copy_to(int mode) const {
  if (!has_selection()) return;
  QGuiApplication::clipboard()->setText(selected_text(), static_cast<QClipboard::Mode>(mode));
}

void LogPane::_paste_from(int mode) {
  const QString text = QGuiApplication::clipboard()->text(static_cast<QClipboard::Mode>(mode));
  if (!text.isEmpty()) paste(text_.anchor(), text_.cursor(), text);
}

// ----- keys --------------------------------------------------------------------

void LogPane::keyPressEvent(QKeyEvent* event) {
  // Tab types a tab, as in any text area; Ctrl+Tab goes on to the next
  // widget, and Shift+Tab (with Ctrl or not) back to the previous one.
  if (event->key() == Qt::Key_Backtab || (event->key() == Qt::Key_Tab && (event->modifiers() & Qt::ControlModifier))) {
    QAbstractScrollArea::focusNextPrevChild(event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier));
    event->accept();
    return;
  }
  struct Move {
    QKeySequence::StandardKey move;
    QKeySequence::StandardKey select;
    // Where the cursor goes; told whether the move extends the selection.
    std::function<Place(bool)> to;
    bool by_rows = false;
  };
  const Place first = text_.selection_start();
  const Place last = text_.selection_end();
  // Left and right with a selection and without shift end it at its edge.
  const auto by_character = [this, first, last](int direction) {
    return [=, this](bool select) {
      if (select || !has_selection()) return _visual_step(cursor(), direction, QTextLayout::SkipCharacters);
      const bool rtl = store().line_at(cursor().line).isRightToLeft();
      return (direction > 0) != rtl ? last : first;
    };
  };
  const auto line_edge = [this](bool end) {
    const auto [from, to] = store().whole_line(cursor().line);
    return end ? Place{to, store().line_at(to).size()} : Place{from, 0};
  };
  const Move moves[] = {
      {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, by_character(1)},
      {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, by_character(-1)},
      {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord,
       [this](bool) { return _visual_step(cursor(), 1, QTextLayout::SkipWords); }},
      {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord,
       [this](bool) { return _visual_step(cursor(), -1, QTextLayout::SkipWords); }},
      {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, [this](bool) { return _row_step(cursor(), 1); }, true},
      {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, [this](bool) { return _row_step(cursor(), -1); },
       true},
      {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, [this](bool) { return _row_edge(cursor(), false); }},
      {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, [this](bool) { return _row_edge(cursor(), true); }},
      {QKeySequence::MoveToStartOfBlock, QKeySequence::SelectStartOfBlock, [&](bool) { return line_edge(false); }},
      {QKeySequence::MoveToEndOfBlock, QKeySequence::SelectEndOfBlock, [&](bool) { return line_edge(true); }},
      {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, [this](bool) { return store().start(); }},
      {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, [this](bool) { return store().end(); }},
  };
  for (const Move& move : moves) {
    const bool select = event->matches(move.select);
    if (!select && !event->matches(move.move)) continue;
    if (move.by_rows && goal_x_ < 0) {
      const QTextLine line = _layout(cursor().line).layout->lineForTextPosition(static_cast<int>(cursor().column));
      if (line.isValid()) goal_x_ = line.cursorToX(static_cast<int>(cursor().column));
    }
    _move_cursor(move.to(select), select, move.by_rows);
    event->accept();
    return;
  }
  struct Command {
    QKeySequence::StandardKey key;
    std::function<void()> run;
  };
  // What goes when nothing is selected: the next character or word, the
  // code point before (an accent typed after its letter goes alone), the
  // word before.
  const auto erase = [this](std::function<Place()> other_end) {
    return [this, other_end] {
      if (has_selection())
        _remove_selection();
      else
        text_.replace(cursor(), other_end(), {});
    };
  };
  const auto code_point_before = [this] {
    if (cursor().column == 0) return _step(cursor(), -1, QTextLayout::SkipCharacters);
    const QString& line = store().line_at(cursor().line);
    qsizetype column = cursor().column - 1;
    if (column > 0 && line[column].isLowSurrogate() && line[column - 1].isHighSurrogate()) --column;
    return Place{cursor().line, column};
  };
  const Command commands[] = {
      {QKeySequence::SelectAll, [this] { select_all(); }},
      {QKeySequence::Copy, [this] { _copy_to(QClipboard::Clipboard); }},
      {QKeySequence::Cut,
       [this] {
         _copy_to(QClipboard::Clipboard);
         _remove_selection();
       }},
      {QKeySequence::Paste, [this] { _paste_from(QClipboard::Clipboard); }},
      {QKeySequence::Undo, [this] { undo(); }},
      {QKeySequence::Redo, [this] { redo(); }},
      {QKeySequence::Find, [this] { open_find(); }},
      {QKeySequence::FindNext, [this] { find_->go(1); }},
      {QKeySequence::FindPrevious, [this] { find_->go(-1); }},
      {QKeySequence::MoveToNextPage, [this] { _page(1, false); }},
      {QKeySequence::MoveToPreviousPage, [this] { _page(-1, false); }},
      {QKeySequence::SelectNextPage, [this] { _page(1, true); }},
      {QKeySequence::SelectPreviousPage, [this] { _page(-1, true); }},
      {QKeySequence::Delete, erase([this] { return _step(cursor(), 1, QTextLayout::SkipCharacters); })},
      {QKeySequence::DeleteEndOfWord, erase([this] { return _step(cursor(), 1, QTextLayout::SkipWords); })},
      {QKeySequence::DeleteStartOfWord, erase([this] { return _step(cursor(), -1, QTextLayout::SkipWords); })},
      {QKeySequence::InsertParagraphSeparator, [this] { _insert_typed(u"\n"); }},
      {QKeySequence::InsertLineSeparator, [this] { _insert_typed(u"\n"); }},
  };
  for (const Command& command : commands) {
    if (!event->matches(command.key)) continue;
    command.run();
    event->accept();
    return;
  }
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  if (event->key() == Qt::Key_Y && modifiers == Qt::ControlModifier) {
    redo();
  } else if (event->key() == Qt::Key_Backspace) {
    erase(code_point_before)();
  } else if (!(modifiers & (Qt::ControlModifier | Qt::MetaModifier)) && _typeable(event->text())) {
    _insert_typed(event->text());
  } else {
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  event->accept();
}
