/*
 * Keeps text as a run of lines, wraps them to the viewport's width, and lets a user select and
 * edit them while a program appends at the end and drops lines from the front. A line goes by a
 * number that survives such drops; subtracting first_number_ gives its index in lines_. The
 * cursor, the anchor, the view's top and the layout cache use these numbers. _layout wraps a line
 * on demand, and painting, hits, scrolling and cursor moves read their rows from it. User edits
 * run _insert_at_cursor or _remove_selection and must then call _edited, which drops stale layouts
 * before bringing the view up to date.
 */
#include "ui/log_pane.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <utility>
#include <vector>

namespace {

// What ends a line: the characters a plain text editor breaks on.
bool _is_line_end(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// Where the line that starts at `from` ends, and where the next one starts
// ("\r\n" is one line end); -1 for the next when the text ends first.
std::pair<qsizetype, qsizetype> _line_end(QStringView text, qsizetype from) {
  for (qsizetype at = from; at < text.size(); ++at) {
    const char16_t c = text[at].unicode();
    if (!_is_line_end(c)) continue;
    // For "ab\r\ncd" read from 0 the result is {2, 4}. A "\r" that is the last character counts as
    // a whole line end here; append_text deals with a "\n" that follows in the next call.
    const bool pair = c == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n';
    return {at, at + (pair ? 2 : 1)};
  }
  return {text.size(), -1};
}

// The text cut at its line ends.
std::vector<QString> _split_lines(QStringView text) {
  // There is at least one part, even for empty text, and a line end at the very end adds an empty
  // one: "a\n" gives "a" and "". _insert_at_cursor relies on this when it takes the first and the
  // last part.
  std::vector<QString> parts;
  for (qsizetype start = 0;;) {
    const auto [end, next] = _line_end(text, start);
    parts.push_back(text.sliced(start, end - start).toString());
    if (next < 0) return parts;
    start = next;
  }
}

// Layouts kept for lines no longer in view before the cache starts afresh.
constexpr qsizetype LAYOUTS_KEPT = 512;

}  // namespace

LogPane::LogPane(QWidget* parent) : QAbstractScrollArea(parent) {
  _install_accessible_factory();
  // Lines are wrapped to the width of the viewport, so there is nothing to reach sideways.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::WheelFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  // Quick key presses may arrive merged into one event, whose text then holds several characters;
  // keyPressEvent inserts that text whole.
  setAttribute(Qt::WA_KeyCompression);
  viewport()->setCursor(Qt::IBeamCursor);
  // At least 1, because the row arithmetic divides by it.
  line_height_ = std::max(QFontMetrics(font()).lineSpacing(), 1);
  // The bar's arrows and trough move the view by rows, so that every row of a
  // wrapped line can be reached; a drag of the slider goes by lines.
  connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int action) {
    // Qt sends this signal once the slider position has moved but before the value follows.
    // _scroll_rows ends in _sync_scroll_bar, whose setValue replaces the position the bar had
    // chosen, so the bar's own step in lines does not come on top.
    switch (action) {
      case QAbstractSlider::SliderSingleStepAdd:
        _scroll_rows(1);
        break;
      case QAbstractSlider::SliderSingleStepSub:
        _scroll_rows(-1);
        break;
      case QAbstractSlider::SliderPageStepAdd:
        _scroll_rows(_rows_in_view());
        break;
      case QAbstractSlider::SliderPageStepSub:
        _scroll_rows(-_rows_in_view());
        break;
      default:
        break;
    }
  });
  _sync_scroll_bar();
}

LogPane::~LogPane() = default;

// ----- appending and trimming ------------------------------------------------

void LogPane::_append_segment(QStringView segment) {
  if (segment.isEmpty()) return;
  // A line made whole by one append is allocated at its size: appending
  // would round its buffer up to the next power of two.
  QString& last = lines_.back();
  if (last.isEmpty())
    last = segment.toString();
  else
    last.append(segment);
  // Counted before the line is broken, as _break_long_line adds only the line ends it creates. The
  // cursor and the anchor are handed over so that they stay at the same text if it moves to a new
  // line.
  characters_ += segment.size();
  _break_long_line(_last_number(), {&cursor_, &anchor_});
}

void LogPane::append_text(QStringView text) {
  if (text.isEmpty()) return;
  // The number and length of the last line and the character count are taken before anything
  // changes: they mark where the new text begins, for the layout cache and for the screen reader.
  const qint64 last_before = _last_number();
  const qsizetype length_before = lines_.back().size();
  const qsizetype count_before = characters_;
  // A "\n" that completes the "\r" at the end of the previous append is skipped: "a\r" followed by
  // "\nb" gives the two lines "a" and "b", not an empty one between them.
  qsizetype start = pending_cr_ && text[0] == u'\n' ? 1 : 0;
  pending_cr_ = false;
  for (;;) {
    const auto [end, next] = _line_end(text, start);
    _append_segment(text.sliced(start, end - start));
    if (next < 0) break;
    pending_cr_ = end + 1 == text.size() && text[end] == u'\r';  // its "\n" may start the next append
    QString& ended = lines_.back();
    // A finished line gets no more appends, so spare room beyond a few characters is given back;
    // over many lines it would add up.
    if (ended.capacity() - ended.size() > 16) ended.squeeze();
    lines_.emplace_back();
    // Each line end counts as one character, "\r\n" too, since text() writes it as a single "\n".
    ++characters_;
    start = next;
  }
  // Only this line can have had a layout: the lines after it are new, and their numbers were not
  // in use before.
  layouts_.remove(last_before);  // it may have grown
  // The top of the view is not moved to the new end here; at_end_ turns false once the new text
  // reaches below the view.
  _sync_scroll_bar();
  viewport()->update();
  if (QAccessible::isActive()) _tell_appended(last_before, length_before, count_before);
  emit text_changed();
}

void LogPane::drop_oldest_lines(qsizetype keep) {
  // One line has to stay, since lines_ must never be empty: appends and the last line number
  // depend on it.
  keep = std::max<qsizetype>(keep, 1);
  if (line_count() <= keep) return;
  // Read before any line goes, because the end is worked out anew further down.
  const bool was_at_end = at_end();
  const qsizetype dropped = line_count() - keep;
  // A screen reader hears of the text that goes; the starts of the lines
  // kept for it go with them.
  const bool tell = QAccessible::isActive();
  QString removed;
  if (tell) {
    for (qsizetype i = 0; i < dropped; ++i) removed.append(line(i)).append(u'\n');
  }
  // There may be fewer starts on record than lines being dropped.
  const size_t starts_dropped = std::min(static_cast<size_t>(dropped), line_starts_.size());
  line_starts_.erase(line_starts_.begin(), line_starts_.begin() + static_cast<std::ptrdiff_t>(starts_dropped));
  for (qsizetype i = 0; i < dropped; ++i) {
    // The 1 is the line end that goes with the line; a dropped line always has one, as the last
    // line is kept.
    characters_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
  first_number_ += dropped;
  if (layouts_.size() > 0) {
    for (auto it = layouts_.begin(); it != layouts_.end();) {
      if (it.key() < first_number_)
        it = layouts_.erase(it);
      else
        ++it;
    }
  }
  // A cursor or anchor on a dropped line moves to the start of the text that is left.
  cursor_ = _clamped(cursor_);
  anchor_ = _clamped(anchor_);
  if (top_.line < first_number_) top_ = _start();
  if (was_at_end) top_ = _end_top();
  _sync_scroll_bar();
  viewport()->update();
  if (tell) {
    QAccessibleTextRemoveEvent event(this, 0, removed);
    QAccessible::updateAccessibility(&event);
    _tell_cursor();
  }
  emit text_changed();
}

QString LogPane::text() const {
  QString joined;
  // characters_ is the sum of the line lengths plus one for each line end between them, which is
  // exactly the size of this result: "ab" and "c" make 4. Each change to lines_ has to keep it so.
  joined.reserve(characters_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) joined.append(u'\n');
    joined.append(lines_[i]);
  }
  return joined;
}

// ----- layout and the view ---------------------------------------------------

int LogPane::_wrap_width() const { return std::max(viewport()->width() - 2 * TEXT_MARGIN, 1); }

// At least 1 even in a tiny viewport, so that paging still moves and _end_top has a row to fill.
int LogPane::_rows_in_view() const { return std::max((viewport()->height() - 2 * TEXT_MARGIN) / line_height_, 1); }

// The result is a copy that shares the QTextLayout, so a caller that holds it is not hurt when a
// later call clears the cache. A QTextLine does not keep its layout alive: one taken from a
// temporary result is good only until the next call to _layout.
LogPane::Layout LogPane::_layout(qint64 number) const {
  auto found = layouts_.find(number);
  if (found != layouts_.end()) return *found;
  if (layouts_.size() >= LAYOUTS_KEPT) layouts_.clear();
  auto layout = std::make_shared<QTextLayout>(_line_at(number), font(), viewport());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->setCacheEnabled(true);
  const qreal width = _wrap_width();
  int rows = 0;
  layout->beginLayout();
  for (QTextLine row = layout->createLine(); row.isValid(); row = layout->createLine()) {
    row.setLineWidth(width);
    // Rows sit at multiples of line_height_ and not at their own heights, because painting, hit
    // testing and scrolling find a row by multiplying or dividing by that height.
    row.setPosition(QPointF(0, rows * line_height_));
    ++rows;
  }
  layout->endLayout();
  // Counted as at least one row, so that code that walks over lines makes progress on each of
  // them.
  return *layouts_.insert(number, Layout{std::move(layout), std::max(rows, 1)});
}

// Layouts are found by line number alone, so this is needed whenever the width, the font or the
// numbering of lines after an edit changes.
void LogPane::_forget_layouts() const { layouts_.clear(); }

// Moves a place given as (line, row) by `rows` rows, within the text.
void LogPane::_moved_rows(Pos& pos, qint64 rows) const {
  qint64 row = pos.column + rows;
  qint64 number = pos.line;
  while (row < 0) {
    if (number == first_number_) {
      pos = _start();
      return;
    }
    row += _layout(--number).rows;
  }
  for (;;) {
    const int here = _layout(number).rows;
    if (row < here) break;
    // Past the end the place stays on the last row of the last line.
    if (number == _last_number()) {
      row = here - 1;
      break;
    }
    row -= here;
    ++number;
  }
  pos = {number, static_cast<qsizetype>(row)};
}

// The top of the view that shows the last row at the bottom.
LogPane::Pos LogPane::_end_top() const {
  // Rows are added up from the last line until they fill the view, so at most a view's worth of
  // lines is laid out. With 10 rows in view, a last line of 4 rows and one of 8 before it, the sum
  // is 12 and the top is row 2 of the earlier line.
  const int view_rows = _rows_in_view();
  int below = 0;
  for (qint64 number = _last_number(); number >= first_number_; --number) {
    below += _layout(number).rows;
    if (below >= view_rows) return {number, below - view_rows};
  }
  // The whole text is shorter than the view, so it is shown from its start.
  return _start();
}

LogPane::Pos LogPane::_clamped(Pos pos) const {
  if (pos.line < first_number_) return _start();
  if (pos.line > _last_number()) return _end();
  pos.column = std::clamp<qsizetype>(pos.column, 0, _line_at(pos.line).size());
  return pos;
}

void LogPane::_set_top(Pos top) {
  // The top may not go below the one that shows the last row at the bottom, so the view never
  // scrolls into emptiness under the text.
  const Pos end = _end_top();
  if (top > end) top = end;
  if (top < _start()) top = _start();
  top_ = top;
  _sync_scroll_bar();
  viewport()->update();
}

void LogPane::_sync_scroll_bar() {
  // The end moves with the text, the width and the font, so top_ is checked against it and at_end_
  // worked out again on each call.
  const Pos end = _end_top();
  if (top_ > end) top_ = end;
  at_end_ = top_ >= end;
  QScrollBar* bar = verticalScrollBar();
  // Setting the range or the value can call scrollContentsBy, which would put the view back to row
  // 0 of its line; the flag makes it return at once. The bar counts lines only: top (12, 3) with
  // first_number_ 10 shows as value 2, and the row is kept in top_ alone.
  syncing_bar_ = true;
  bar->setRange(0, static_cast<int>(end.line - first_number_));
  bar->setPageStep(_rows_in_view());
  bar->setSingleStep(1);
  bar->setValue(static_cast<int>(top_.line - first_number_));
  syncing_bar_ = false;
}

void LogPane::scroll_to_end() { _set_top(_end_top()); }

void LogPane::scrollContentsBy(int, int) {
  if (syncing_bar_) return;
  QScrollBar* bar = verticalScrollBar();
  // The bar's maximum stands for the end, which may begin in the middle of a wrapped line; any
  // other value shows a line from its first row.
  top_ = bar->value() >= bar->maximum() ? _end_top() : Pos{first_number_ + bar->value(), 0};
  at_end_ = top_ >= _end_top();
  viewport()->update();
}

void LogPane::_scroll_rows(int rows) {
  Pos top = top_;
  // This stops only at the first and last row of the text; _set_top then holds the result to a top
  // the view may have.
  _moved_rows(top, rows);
  _set_top(top);
}

void LogPane::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
    QAbstractScrollArea::wheelEvent(event);
    return;
  }
  // Qt reports 120 for one notch, and fine wheels and touchpads send less at a time, so the
  // remainder is carried over. Three deltas of 50 add up to 150: one notch is scrolled and 30 is
  // kept. The division rounds towards zero, so the same holds for turning the other way.
  wheel_rest_ += event->angleDelta().y();
  const int notches = wheel_rest_ / 120;
  wheel_rest_ -= notches * 120;
  if (notches != 0) _scroll_rows(-notches * QApplication::wheelScrollLines());
  event->accept();
}

void LogPane::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // Read before the layouts go, while it still describes the old width.
  const bool was_at_end = at_end();
  _forget_layouts();
  // A view at the end stays at the end. Otherwise the same line stays on top, and its row is held
  // to the rows it now has: row 5 of a line that now wraps to 3 becomes row 2.
  if (was_at_end)
    top_ = _end_top();
  else
    top_.column = std::min<qsizetype>(top_.column, _layout(top_.line).rows - 1);
  _sync_scroll_bar();
}

void LogPane::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    const bool was_at_end = at_end();
    // Must be set before anything is laid out again, as both the row positions and the number of
    // rows in view come from it.
    line_height_ = std::max(QFontMetrics(font()).lineSpacing(), 1);
    _forget_layouts();
    top_ = was_at_end ? _end_top() : Pos{top_.line, 0};
    _sync_scroll_bar();
    viewport()->update();
  }
}

void LogPane::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::Text));
  const QRect area = event->rect();
  // The anchor may lie before or after the cursor, so the two are put in order first.
  const auto [from, to] = std::minmax(anchor_, cursor_);
  QTextCharFormat selected;
  selected.setBackground(palette().brush(QPalette::Highlight));
  selected.setForeground(palette().brush(QPalette::HighlightedText));
  // The first line starts above the viewport by the rows scrolled past: with row 2 on top and a
  // line height of 16 it starts 32 pixels higher than the margin.
  qreal y = TEXT_MARGIN - static_cast<qreal>(top_.column) * line_height_;
  for (qint64 number = top_.line; number <= _last_number() && y < viewport()->height(); ++number) {
    const Layout& laid = _layout(number);
    const qreal height = static_cast<qreal>(laid.rows) * line_height_;
    if (y + height >= area.top() && y <= area.bottom()) {
      QList<QTextLayout::FormatRange> selections;
      // A line in the middle of the selection is marked in full; the first and the last only from
      // and up to their columns. An empty line gives no range.
      if (from != to && from.line <= number && number <= to.line) {
        const qsizetype start = number == from.line ? from.column : 0;
        const qsizetype end = number == to.line ? to.column : _line_at(number).size();
        if (end > start) selections.append({static_cast<int>(start), static_cast<int>(end - start), selected});
      }
      const QPointF origin(TEXT_MARGIN, y);
      laid.layout->draw(&painter, origin, selections);
      if (cursor_shown_ && number == cursor_.line) {
        laid.layout->drawCursor(&painter, origin, static_cast<int>(cursor_.column), 1);
      }
    }
    y += height;
  }
}

// ----- places, hits and cursor moves -----------------------------------------

LogPane::Pos LogPane::_hit(QPoint point, QTextLine::CursorPosition mode) const {
  qreal y = TEXT_MARGIN - static_cast<qreal>(top_.column) * line_height_;
  for (qint64 number = top_.line;; ++number) {
    const Layout& laid = _layout(number);
    const qreal height = static_cast<qreal>(laid.rows) * line_height_;
    // A point below the text counts as being on the last line, so the loop always ends.
    if (point.y() < y + height || number == _last_number()) {
      int row = static_cast<int>(std::floor((point.y() - y) / line_height_));
      // A point above the first visible row takes that row, not one of the same line that is
      // scrolled out of sight.
      if (number == top_.line) row = std::max(row, static_cast<int>(top_.column));
      row = std::clamp(row, 0, laid.rows - 1);
      const QTextLine line = laid.layout->lineAt(row);
      return {number, line.isValid() ? line.xToCursor(point.x() - TEXT_MARGIN, mode) : 0};
    }
    y += height;
  }
}

LogPane::Pos LogPane::_step(Pos from, int direction, QTextLayout::CursorMode mode) const {
  // Line ends are not stored in lines_, so crossing one is a step of its own: from the end of a
  // line to the start of the next, or back. At either end of the text the place comes back
  // unchanged.
  const QString& line = _line_at(from.line);
  const QTextLayout& layout = *_layout(from.line).layout;
  const int column = static_cast<int>(from.column);
  if (direction > 0) {
    if (from.column >= line.size()) return from.line < _last_number() ? Pos{from.line + 1, 0} : from;
    return {from.line, layout.nextCursorPosition(column, mode)};
  }
  if (from.column == 0) return from.line > first_number_ ? Pos{from.line - 1, _line_at(from.line - 1).size()} : from;
  return {from.line, layout.previousCursorPosition(column, mode)};
}

// The place `rows` rows above (negative) or below, as near the goal column
// as the row allows.
LogPane::Pos LogPane::_row_step(Pos from, int rows) const {
  const Layout& here = _layout(from.line);
  const QTextLine line = here.layout->lineForTextPosition(static_cast<int>(from.column));
  const int row = line.isValid() ? line.lineNumber() : 0;
  // goal_x_ is below zero when no goal is set, and then the cursor's own x is used. Holding on to
  // the goal lets the cursor pass through a short line and come back to its old column on a longer
  // one.
  const qreal x = goal_x_ >= 0 ? goal_x_ : (line.isValid() ? line.cursorToX(static_cast<int>(from.column)) : 0);
  if (rows < 0 && from.line == first_number_ && row == 0) return _start();
  if (rows > 0 && from.line == _last_number() && row == here.rows - 1) return _end();
  // From here the second value is a row, as _moved_rows wants it; the last step turns the row and
  // x back into a character.
  Pos target{from.line, row};
  _moved_rows(target, rows);
  const QTextLine goal_row = _layout(target.line).layout->lineAt(static_cast<int>(target.column));
  return {target.line, goal_row.isValid() ? goal_row.xToCursor(x) : 0};
}

LogPane::Pos LogPane::_row_edge(Pos from, bool end) const {
  const Layout& here = _layout(from.line);
  const QTextLine line = here.layout->lineForTextPosition(static_cast<int>(from.column));
  if (!line.isValid()) return {from.line, 0};
  if (!end) return {from.line, line.textStart()};
  // On a wrapped row this is also where the next row starts, and the cursor would be shown there.
  // If "foo bar" breaks after its blank, the edge is 4, the character before it is the blank, and
  // the result is 3.
  qsizetype edge = line.textStart() + line.textLength();
  // A wrapped row ends before the blank it was broken at.
  if (line.lineNumber() < here.rows - 1 && edge > line.textStart() && _line_at(from.line)[edge - 1].isSpace()) --edge;
  return {from.line, edge};
}

void LogPane::_restart_blink() {
  if (!hasFocus()) return;
  // Shown at once and with a fresh interval, so the cursor does not vanish while it is being
  // moved.
  cursor_shown_ = true;
  const int flash = QGuiApplication::styleHints()->cursorFlashTime();
  // The flash time covers one showing and one hiding, so 1000 toggles it every 500 ms. Below 2 the
  // half would be zero, and the cursor stays on without blinking.
  if (flash >= 2)
    blink_.start(flash / 2, this);
  else
    blink_.stop();
}

void LogPane::_move_cursor(Pos to, bool extend_selection, bool keep_goal) {
  // The place is held to the text first, so callers may pass one outside it. The anchor follows
  // unless the selection is being extended, and the goal column is forgotten unless the move goes
  // by rows.
  cursor_ = _clamped(to);
  if (!extend_selection) anchor_ = cursor_;
  if (!keep_goal) goal_x_ = -1;
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  _ensure_cursor_visible();
  _restart_blink();
  viewport()->update();
  _tell_cursor();
}

void LogPane::_ensure_visible(Pos pos) {
  const QTextLine line = _layout(pos.line).layout->lineForTextPosition(static_cast<int>(pos.column));
  const Pos row{pos.line, line.isValid() ? line.lineNumber() : 0};
  // A row above the view becomes its top row.
  if (row < top_) {
    _set_top(row);
    return;
  }
  const int view_rows = _rows_in_view();
  qint64 distance = row.column - top_.column;
  for (qint64 number = top_.line; number < row.line && distance < view_rows; ++number) distance += _layout(number).rows;
  if (distance >= view_rows) {
    Pos top = row;
    // Puts the wanted row at the bottom: in a view of 10 rows the top is 9 rows above it.
    _moved_rows(top, -(view_rows - 1));
    _set_top(top);
  }
}

qsizetype LogPane::cursor_line() const { return static_cast<qsizetype>(cursor_.line - first_number_); }

// The line counts from the oldest one kept, as in cursor_line, and is turned into a lasting number
// here; values out of range are held to the text.
void LogPane::set_cursor(qsizetype line, qsizetype column) { _move_cursor({first_number_ + line, column}, false); }

void LogPane::select_all() {
  // The view is not scrolled, although the cursor goes to the end.
  anchor_ = _start();
  cursor_ = _end();
  goal_x_ = -1;
  viewport()->update();
  _tell_cursor();
}

QString LogPane::_text_between(Pos from, Pos to) const {
  // from must not be after to. Line ends between them come out as "\n".
  if (from.line == to.line) return _line_at(from.line).mid(from.column, to.column - from.column);
  QString text = _line_at(from.line).mid(from.column);
  for (qint64 number = from.line + 1; number < to.line; ++number) text.append(u'\n').append(_line_at(number));
  return text.append(u'\n').append(QStringView(_line_at(to.line)).first(to.column));
}

QString LogPane::selected_text() const {
  const auto [from, to] = std::minmax(anchor_, cursor_);
  return _text_between(from, to);
}

// ----- the user's edits --------------------------------------------------------

void LogPane::_remove_between(Pos from, Pos to) {
  if (from == to) return;
  // Called while the old text still stands; what it returns is handed to _edit_ended once the
  // lines, the count and the cursor are right again.
  const _Edit edit = _edit_begins(from.line, to.line, from.column);
  _forget_line_starts_after(from.line);
  QString& first = lines_[static_cast<size_t>(from.line - first_number_)];
  if (from.line == to.line) {
    first.remove(from.column, to.column - from.column);
    characters_ -= to.column - from.column;
  } else {
    // Counts the rest of the first line, its end and the start of the last line; the loop adds the
    // whole lines between. From column 3 of "hello", across "ab", to column 2 of "world" it is 2 +
    // 1 + 2 + 3 = 8 less nothing, matching "lo", "ab" and "wo" with their two line ends.
    qsizetype removed = first.size() - from.column + 1 + to.column;
    for (qint64 number = from.line + 1; number < to.line; ++number) removed += _line_at(number).size() + 1;
    first.truncate(from.column);
    // The last line's tail has to be joined on before the erase below removes that line.
    first.append(QStringView(_line_at(to.line)).sliced(to.column));
    const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(from.line - first_number_ + 1);
    lines_.erase(begin, begin + static_cast<std::ptrdiff_t>(to.line - from.line));
    characters_ -= removed;
    // Two lines within the limit can exceed it once joined; from is passed along so that the
    // cursor ends up on the right piece.
    _break_long_line(from.line, {&from});
  }
  cursor_ = anchor_ = from;
  _edit_ended(edit);
}

void LogPane::_break_long_line(qint64 number, std::initializer_list<Pos*> places) {
  const size_t index = static_cast<size_t>(number - first_number_);
  // A limit of zero or less means that lines are not broken.
  if (line_limit_ <= 0 || lines_[index].size() <= line_limit_) return;
  _forget_line_starts_after(number);
  const QString whole = std::move(lines_[index]);
  std::vector<QString> pieces;
  qsizetype at = 0;
  while (whole.size() - at > line_limit_) {
    qsizetype cut = at + line_limit_;
    // The pair stays on one line; a limit below one pair takes it whole.
    if (whole[cut].isLowSurrogate()) cut += cut - 1 > at ? -1 : 1;
    pieces.push_back(whole.sliced(at, cut - at));
    at = cut;
  }
  // Nothing may be left here, when the last piece took a surrogate pair whole.
  if (at < whole.size()) pieces.push_back(whole.sliced(at));
  const qint64 added = static_cast<qint64>(pieces.size()) - 1;
  // Places on later lines move down by the lines added. On the broken line a column is carried
  // through the pieces: with a limit of 4 and ten characters, column 9 passes two pieces of 4 and
  // ends at column 1, two lines further down. Column 4 stays at the end of the first piece.
  for (Pos* place : places) {
    if (place->line > number) {
      place->line += added;
    } else if (place->line == number) {
      for (size_t i = 0; i + 1 < pieces.size() && place->column > pieces[i].size(); ++i) {
        place->column -= pieces[i].size();
        ++place->line;
      }
    }
  }
  lines_[index] = std::move(pieces.front());
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::make_move_iterator(pieces.begin() + 1),
                std::make_move_iterator(pieces.end()));
  // Each break is a real line end from now on, and text() writes it out as "\n".
  characters_ += added;
}

void LogPane::_remove_selection() {
  // std::minmax gives references to the two members. _remove_between takes its places by value,
  // which it needs, since it assigns to both the cursor and the anchor.
  const auto [from, to] = std::minmax(anchor_, cursor_);
  _remove_between(from, to);
}

void LogPane::_insert_at_cursor(QStringView text) {
  _remove_selection();
  const _Edit edit = _edit_begins(cursor_.line, cursor_.line, cursor_.column);
  _forget_line_starts_after(cursor_.line);
  std::vector<QString> parts = _split_lines(text);
  const size_t index = static_cast<size_t>(cursor_.line - first_number_);
  QString& line = lines_[index];
  // The text right of the cursor is set aside and goes back after the last inserted part.
  const QString rest = line.sliced(cursor_.column);
  line.truncate(cursor_.column);
  line.append(parts.front());
  // Adds one line end for every part, and the line below takes one off again, since n parts have n
  // - 1 ends between them: "x\ny" adds 2 + 2 - 1 = 3.
  for (const QString& part : parts) characters_ += part.size() + 1;
  characters_ -= 1;
  // Read before the insert below, after which the reference may no longer hold.
  Pos end{cursor_.line, line.size()};
  if (parts.size() > 1) {
    end = {cursor_.line + static_cast<qint64>(parts.size()) - 1, parts.back().size()};
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::make_move_iterator(parts.begin() + 1),
                  std::make_move_iterator(parts.end()));
  }
  lines_[static_cast<size_t>(end.line - first_number_)].append(rest);
  // Text the user brings in keeps to the limit that appends keep to: a line
  // without end would make each key cost its whole layout.
  for (qint64 number = end.line; number >= cursor_.line; --number) _break_long_line(number, {&end});
  cursor_ = anchor_ = end;
  _edit_ended(edit);
}

// Must follow each _insert_at_cursor or _remove_selection, once the text is final. The layouts go
// first, because an edit can shift the numbers they are kept under, and the scroll bar and cursor
// steps after it lay lines out again.
void LogPane::_edited() {
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryInput);
  _forget_layouts();
  goal_x_ = -1;
  _sync_scroll_bar();
  _ensure_cursor_visible();
  _restart_blink();
  viewport()->update();
  _tell_cursor();
  emit text_changed();
}

void LogPane::_copy_to(int mode) const {
  // Without a selection the clipboard keeps what it had.
  if (anchor_ == cursor_) return;
  QGuiApplication::clipboard()->setText(selected_text(), static_cast<QClipboard::Mode>(mode));
}

void LogPane::_paste_from(int mode) {
  const QString text = QGuiApplication::clipboard()->text(static_cast<QClipboard::Mode>(mode));
  // An empty clipboard leaves the selection in place instead of deleting it.
  if (text.isEmpty()) return;
  _insert_at_cursor(text);
  _edited();
}

void LogPane::_select_word_at(Pos pos) {
  const QString& line = _line_at(pos.line);
  if (line.isEmpty()) {
    _move_cursor(pos, false);
    return;
  }
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, line);
  // Starts one past the character hit, so that the search back also finds a word that begins right
  // there. In "foo bar" a hit at 4 searches from 5, finds 4 and then 7, and selects "bar"; a hit
  // at the very end, 7, gives the same.
  words.setPosition(std::min(pos.column, line.size() - 1) + 1);
  const qsizetype start = std::max<qsizetype>(words.toPreviousBoundary(), 0);
  words.setPosition(start);
  qsizetype end = words.toNextBoundary();
  if (end < 0) end = line.size();
  anchor_ = {pos.line, start};
  _move_cursor({pos.line, end}, true);
}

// ----- input -------------------------------------------------------------------

void LogPane::keyPressEvent(QKeyEvent* event) {
  // A plain Tab is put into the text further down, so moving the focus takes Ctrl with it, and
  // Shift as well to go back.
  if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) && (event->modifiers() & Qt::ControlModifier)) {
    QAbstractScrollArea::focusNextPrevChild(event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier));
    event->accept();
    return;
  }
  struct Move {
    QKeySequence::StandardKey move;
    QKeySequence::StandardKey select;
    Pos (LogPane::*step)(Pos, int) const;
    int amount;
  };
  const int page = _rows_in_view();
  const Move moves[] = {
      {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, &LogPane::_char_step, 1},
      {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, &LogPane::_char_step, -1},
      {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, &LogPane::_word_step, 1},
      {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, &LogPane::_word_step, -1},
      {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, &LogPane::_row_step, 1},
      {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, &LogPane::_row_step, -1},
      {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, &LogPane::_row_step, page},
      {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, &LogPane::_row_step, -page},
  };
  for (const Move& move : moves) {
    const bool select = event->matches(move.select);
    if (select || event->matches(move.move)) {
      const bool by_rows = move.step == &LogPane::_row_step;
      const Pos to = (this->*move.step)(cursor_, move.amount);
      // The goal is stored after the step but before the move, while cursor_ is still the old
      // place. The first move by rows thus sets the goal and those that follow keep it.
      if (by_rows && goal_x_ < 0) {
        const QTextLine line = _layout(cursor_.line).layout->lineForTextPosition(static_cast<int>(cursor_.column));
        if (line.isValid()) goal_x_ = line.cursorToX(static_cast<int>(cursor_.column));
      }
      _move_cursor(to, select, by_rows);
      return;
    }
  }
  struct Edge {
    QKeySequence::StandardKey move;
    QKeySequence::StandardKey select;
    int which;  // 0 row start, 1 row end, 2 line start, 3 line end, 4 text start, 5 text end
  };
  const Edge edges[] = {
      {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, 0},
      {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, 1},
      {QKeySequence::MoveToStartOfBlock, QKeySequence::SelectStartOfBlock, 2},
      {QKeySequence::MoveToEndOfBlock, QKeySequence::SelectEndOfBlock, 3},
      {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, 4},
      {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, 5},
  };
  for (const Edge& edge : edges) {
    const bool select = event->matches(edge.select);
    if (select || event->matches(edge.move)) {
      Pos to;
      switch (edge.which) {
        case 0:
          to = _row_edge(cursor_, false);
          break;
        case 1:
          to = _row_edge(cursor_, true);
          break;
        case 2:
          to = {cursor_.line, 0};
          break;
        case 3:
          to = {cursor_.line, _line_at(cursor_.line).size()};
          break;
        case 4:
          to = _start();
          break;
        default:
          to = _end();
          break;
      }
      _move_cursor(to, select);
      return;
    }
  }

  if (event->matches(QKeySequence::SelectAll)) {
    select_all();
  } else if (event->matches(QKeySequence::Copy)) {
    _copy_to(QClipboard::Clipboard);
  } else if (event->matches(QKeySequence::Cut)) {
    _copy_to(QClipboard::Clipboard);
    if (_has_selection()) {
      _remove_selection();
      _edited();
    }
  } else if (event->matches(QKeySequence::Paste)) {
    _paste_from(QClipboard::Clipboard);
  } else if (event->matches(QKeySequence::Delete) || event->matches(QKeySequence::DeleteEndOfWord)) {
    // With nothing selected, the cursor alone moves over what should go while the anchor stays, so
    // that the same removal serves both cases. If the cursor cannot move, the range is empty and
    // nothing is removed.
    if (!_has_selection()) {
      cursor_ = event->matches(QKeySequence::Delete) ? _char_step(cursor_, 1) : _word_step(cursor_, 1);
    }
    _remove_selection();
    _edited();
  } else if (event->key() == Qt::Key_Backspace || event->matches(QKeySequence::DeleteStartOfWord)) {
    if (!_has_selection()) {
      if (event->matches(QKeySequence::DeleteStartOfWord)) {
        cursor_ = _word_step(cursor_, -1);
      } else if (cursor_.column > 0) {
        // One code point back, as text editors erase: an accent typed after
        // its letter goes alone.
        const QString& line = _line_at(cursor_.line);
        qsizetype column = cursor_.column - 1;
        if (column > 0 && line[column].isLowSurrogate() && line[column - 1].isHighSurrogate()) --column;
        cursor_.column = column;
      } else {
        cursor_ = _char_step(cursor_, -1);
      }
    }
    _remove_selection();
    _edited();
  } else if (event->matches(QKeySequence::InsertParagraphSeparator) ||
             event->matches(QKeySequence::InsertLineSeparator)) {
    _insert_at_cursor(u"\n");
    _edited();
  } else {
    const QString text = event->text();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // Only Ctrl, alone or with Shift, marks a command. Ctrl with Alt is let through, because that
    // is how AltGr can arrive on Windows when it types a character.
    const bool control = modifiers == Qt::ControlModifier || modifiers == (Qt::ShiftModifier | Qt::ControlModifier);
    if (!text.isEmpty() && !control &&
        (text.front().isPrint() || text.front() == u'\t' || text.front().isSurrogate())) {
      _insert_at_cursor(text);
      _edited();
    } else {
      QAbstractScrollArea::keyPressEvent(event);
      return;
    }
  }
  event->accept();
}

void LogPane::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton) {
    _move_cursor(_hit(at), event->modifiers() & Qt::ShiftModifier);
    selecting_ = true;
  } else if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
    // The anchor goes along, so the paste lands at the pointer and replaces no selection.
    cursor_ = anchor_ = _hit(at);
    _paste_from(QClipboard::Selection);
  }
}

void LogPane::mouseMoveEvent(QMouseEvent* event) {
  if (!selecting_ || !(event->buttons() & Qt::LeftButton)) return;
  const QPoint at = event->position().toPoint();
  // Dragging past an edge scrolls a row at a time.
  if (at.y() < 0 || at.y() >= viewport()->height()) {
    Pos top = top_;
    _moved_rows(top, at.y() < 0 ? -1 : 1);
    _set_top(top);
  }
  // The hit is taken after the scroll, so the selection reaches the row that has just come into
  // view.
  cursor_ = _clamped(_hit(at));
  goal_x_ = -1;
  viewport()->update();
  _tell_cursor();
}

void LogPane::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !selecting_) return;
  selecting_ = false;
  if (QGuiApplication::clipboard()->supportsSelection()) _copy_to(QClipboard::Selection);
}

void LogPane::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _select_word_at(_hit(event->position().toPoint()));
  // A double click does not set selecting_, so the release after it copies nothing and the word is
  // offered here.
  if (QGuiApplication::clipboard()->supportsSelection()) _copy_to(QClipboard::Selection);
}

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
  // Shown without a nested event loop, so that the window may close under it.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Decides only which entries are enabled as the menu opens; the work itself uses the cursor and
  // anchor as they are when an entry is chosen.
  const bool selection = _has_selection();
  auto add = [&](const QString& label, bool enabled, auto work) {
    QAction* action = menu->addAction(label);
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, work);
  };
  add(tr("Cu&t"), selection, [this] {
    _copy_to(QClipboard::Clipboard);
    _remove_selection();
    _edited();
  });
  add(tr("&Copy"), selection, [this] { _copy_to(QClipboard::Clipboard); });
  add(tr("&Paste"), !QGuiApplication::clipboard()->text().isEmpty(), [this] { _paste_from(QClipboard::Clipboard); });
  add(tr("Delete"), selection, [this] {
    _remove_selection();
    _edited();
  });
  menu->addSeparator();
  add(tr("Select All"), true, [this] { select_all(); });
  menu->popup(event->globalPos());
}

void LogPane::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  _restart_blink();
  viewport()->update();
}

void LogPane::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  blink_.stop();
  cursor_shown_ = false;
  viewport()->update();
}

void LogPane::timerEvent(QTimerEvent* event) {
  // Timers other than the blink belong to the base class.
  if (event->timerId() != blink_.timerId()) {
    QAbstractScrollArea::timerEvent(event);
    return;
  }
  cursor_shown_ = !cursor_shown_;
  viewport()->update();
}

void LogPane::inputMethodEvent(QInputMethodEvent* event) {
  if (!event->commitString().isEmpty()) {
    _insert_at_cursor(event->commitString());
    _edited();
  }
  event->accept();
}

QVariant LogPane::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImFont:
      return font();
    case Qt::ImHints:
      return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImCursorPosition:
      return static_cast<int>(cursor_.column);
    case Qt::ImAnchorPosition:
      // Places are given as columns of the cursor's line, which is the surrounding text reported
      // below. An anchor on another line has no column there, so it is reported at the cursor, as
      // if nothing were selected.
      return static_cast<int>(anchor_.line == cursor_.line ? anchor_.column : cursor_.column);
    case Qt::ImSurroundingText:
      return _line_at(cursor_.line);
    case Qt::ImCurrentSelection:
      return anchor_.line == cursor_.line ? selected_text() : QString();
    case Qt::ImCursorRectangle: {
      // Counts rows from the top of the view, starting below zero when the first line is partly
      // scrolled out. The loop stops once it is past the view, so a cursor far below does not lay
      // out the lines between.
      qint64 rows = -static_cast<qint64>(top_.column);
      for (qint64 number = top_.line; number < cursor_.line && rows <= _rows_in_view(); ++number) {
        rows += _layout(number).rows;
      }
      const QTextLine line = _layout(cursor_.line).layout->lineForTextPosition(static_cast<int>(cursor_.column));
      if (cursor_.line < top_.line || !line.isValid()) return QRect();
      rows += line.lineNumber();
      const int x = TEXT_MARGIN + static_cast<int>(line.cursorToX(static_cast<int>(cursor_.column)));
      const int y = TEXT_MARGIN + static_cast<int>(rows) * line_height_;
      // The rows and x are in the viewport's coordinates, while the input method expects those of
      // this widget.
      return QRect(viewport()->mapTo(this, QPoint(x, y)), QSize(1, line_height_));
    }
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}
