// The log pane for assistive technology: its text, cursor and selection as
// offsets into text(), through an accessible interface of its own, and the
// events that tell a screen reader of its changes. Nothing here runs while no
// screen reader listens (QAccessible::isActive()), but for the interface that
// a query makes and the starts of lines that its questions keep.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <climits>
#include <cmath>

#include "ui/log_pane.h"

namespace {

// Offsets as the accessibility interfaces take them.
int _int(qsizetype offset) { return static_cast<int>(std::clamp<qsizetype>(offset, -1, INT_MAX)); }

// Tells of text that went at `at` and text that came in its place.
void _tell_change(QObject* pane, qsizetype at, const QString& removed, const QString& inserted) {
  if (removed.isEmpty() && inserted.isEmpty()) return;
  if (removed.isEmpty()) {
    QAccessibleTextInsertEvent event(pane, _int(at), inserted);
    QAccessible::updateAccessibility(&event);
  } else if (inserted.isEmpty()) {
    QAccessibleTextRemoveEvent event(pane, _int(at), removed);
    QAccessible::updateAccessibility(&event);
  } else {
    QAccessibleTextUpdateEvent event(pane, _int(at), removed, inserted);
    QAccessible::updateAccessibility(&event);
  }
}

// How far from the offset asked about the text for characters, words and
// sentences is looked at: they end at line ends, so the offset's line and the
// lines around it are enough, but a line without a limit may be very long.
constexpr qsizetype ITEM_REACH = 4096;

}  // namespace

// ----- offsets ---------------------------------------------------------------

qsizetype LogPane::_line_start(qint64 number) const {
  if (line_starts_.empty()) line_starts_.push_back(0);
  for (qint64 known = first_number_ + static_cast<qint64>(line_starts_.size()) - 1; known < number; ++known) {
    line_starts_.push_back(line_starts_.back() + _line_at(known).size() + 1);
  }
  return line_starts_[static_cast<size_t>(number - first_number_)] - line_starts_.front();
}

LogPane::Pos LogPane::_pos_at(qsizetype offset) const {
  offset = std::clamp<qsizetype>(offset, 0, characters_);
  _line_start(_last_number());
  const qsizetype origin = line_starts_.front();
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), origin + offset);
  const qint64 number = first_number_ + (after - line_starts_.begin()) - 1;
  return {number, offset - (*(after - 1) - origin)};
}

void LogPane::_forget_line_starts_after(qint64 number) {
  const qint64 keep = std::max<qint64>(number - first_number_ + 1, 0);
  if (keep < static_cast<qint64>(line_starts_.size())) line_starts_.resize(static_cast<size_t>(keep));
}

// ----- what a screen reader hears of ------------------------------------------

LogPane::_Edit LogPane::_edit_begins(qint64 first, qint64 last, qsizetype column) const {
  if (!QAccessible::isActive()) return {};
  const QString before = _text_between({first, 0}, {last, _line_at(last).size()});
  return {true, first, last, column, _line_start(first), line_count(), before};
}

// The lines after the edited ones are as they were, so the edit is told as
// the difference between the edited lines before and after it: the text
// before the edit's column stays, and so does what both end with.
void LogPane::_edit_ended(const _Edit& edit) {
  if (!edit.told) return;
  const qint64 last = edit.last + line_count() - edit.lines;
  const QString after = _text_between({edit.first, 0}, {last, _line_at(last).size()});
  const QString& before = edit.before;
  qsizetype head = 0;
  const qsizetype most_head = std::min({edit.column, before.size(), after.size()});
  while (head < most_head && before[head] == after[head]) ++head;
  if (head > 0 && before[head - 1].isHighSurrogate()) --head;  // a pair is told whole
  qsizetype tail = 0;
  const qsizetype most_tail = std::min(before.size(), after.size()) - head;
  while (tail < most_tail && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
  if (tail > 0 && before[before.size() - tail].isLowSurrogate()) --tail;
  _tell_change(this, edit.start + head, before.sliced(head, before.size() - head - tail),
               after.sliced(head, after.size() - head - tail));
}

// An append adds text after the last character. Only when the last line was
// broken at the line limit inside its old text did that text's end move onto
// the next line: then the change starts where it was cut.
void LogPane::_tell_appended(qint64 last_before, qsizetype length_before, qsizetype count_before) {
  const qsizetype kept = std::min(length_before, _line_at(last_before).size());
  const qsizetype moved = length_before - kept;
  QString removed;
  for (qint64 number = last_before + 1; removed.size() < moved && number <= _last_number(); ++number) {
    const QString& piece = _line_at(number);
    removed.append(QStringView(piece).first(std::min(moved - removed.size(), piece.size())));
  }
  _tell_change(this, count_before - moved, removed, _text_between({last_before, kept}, _end()));
  _tell_cursor();
}

void LogPane::_tell_cursor() {
  if (!QAccessible::isActive()) return;
  const qsizetype cursor = _offset(cursor_);
  const qsizetype anchor = _offset(anchor_);
  if (cursor == told_cursor_ && anchor == told_anchor_) return;
  if (anchor != cursor || told_anchor_ != told_cursor_) {
    QAccessibleTextSelectionEvent event(this, _int(std::min(anchor, cursor)), _int(std::max(anchor, cursor)));
    event.setCursorPosition(_int(cursor));
    QAccessible::updateAccessibility(&event);
  }
  if (cursor != told_cursor_) {
    QAccessibleTextCursorEvent event(this, _int(cursor));
    QAccessible::updateAccessibility(&event);
  }
  told_cursor_ = cursor;
  told_anchor_ = anchor;
}

// ----- the accessible interface ------------------------------------------------

// The pane as an editable, multi-line text. Offsets are UTF-16 units into
// text(). Lines and paragraphs are the pane's lines, each with its line end;
// characters (grapheme clusters), words and sentences are found by
// QTextBoundaryFinder in the lines around the offset, and, as in Qt's own
// text interfaces, a word or sentence item is either one or the text between
// two of them. The user's cursor and selection are the interface's; its edits
// act as the user's own.
class LogPaneAccessible : public QAccessibleWidget,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface {
 public:
  explicit LogPaneAccessible(LogPane* pane) : QAccessibleWidget(pane, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface) return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.multiLine = true;
    state.editable = true;
    state.focusable = true;
    state.selectableText = true;
    return state;
  }

  // ----- QAccessibleTextInterface

  using QAccessibleWidget::text;

  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    const LogPane* p = pane();
    if (index != 0 || !p->_has_selection()) return;
    const auto [from, to] = std::minmax(p->anchor_, p->cursor_);
    *start = _int(p->_offset(from));
    *end = _int(p->_offset(to));
  }

  int selectionCount() const override { return pane()->_has_selection() ? 1 : 0; }

  // The pane has one selection: a new one takes its place.
  void addSelection(int start, int end) override { setSelection(0, start, end); }

  void removeSelection(int index) override {
    LogPane* p = pane();
    if (index == 0 && p->_has_selection()) p->_move_cursor(p->cursor_, false);
  }

  void setSelection(int index, int start, int end) override {
    if (index != 0) return;
    LogPane* p = pane();
    const LogPane::Pos anchor = p->_pos_at(start);
    const LogPane::Pos cursor = p->_pos_at(end);
    p->anchor_ = anchor;
    p->_move_cursor(cursor, true);
  }

  int cursorPosition() const override { return _int(pane()->_offset(pane()->cursor_)); }

  void setCursorPosition(int position) override { pane()->_move_cursor(pane()->_pos_at(position), false); }

  QString text(int start, int end) const override {
    const qsizetype count = pane()->character_count();
    const qsizetype from = std::clamp<qsizetype>(start, 0, count);
    return _text(from, end < 0 ? count : std::clamp<qsizetype>(end, from, count));
  }

  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    return _item(offset, type, -1, start, end);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    return _item(offset, type, 1, start, end);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
    return _item(offset, type, 0, start, end);
  }

  int characterCount() const override { return _int(pane()->character_count()); }

  // The character's box on the screen while its row is in view; an empty one
  // otherwise, as the pane lays out only the lines in view.
  QRect characterRect(int offset) const override {
    const LogPane* p = pane();
    if (offset < 0 || offset > p->character_count()) return {};
    const LogPane::Pos pos = p->_pos_at(offset);
    if (pos.line < p->top_.line) return {};
    const int view_rows = p->_rows_in_view() + 1;
    qint64 rows = -static_cast<qint64>(p->top_.column);
    for (qint64 number = p->top_.line; number < pos.line; ++number) {
      rows += p->_layout(number).rows;
      if (rows > view_rows) return {};
    }
    const QTextLayout& layout = *p->_layout(pos.line).layout;
    const int column = static_cast<int>(pos.column);
    const QTextLine line = layout.lineForTextPosition(column);
    if (!line.isValid()) return {};
    const qreal y = LogPane::TEXT_MARGIN + static_cast<qreal>(rows + line.lineNumber()) * p->line_height();
    if (y + p->line_height() <= 0 || y >= p->viewport()->height()) return {};
    // From the character's edge to the next character's; a line end is as wide as a blank.
    const qreal x = line.cursorToX(column);
    const int next = layout.nextCursorPosition(column);
    qreal left = x;
    qreal width = QFontMetricsF(p->font()).horizontalAdvance(u' ');
    if (next > column) {
      const qreal other =
          next <= line.textStart() + line.textLength() ? line.cursorToX(next) : line.x() + line.naturalTextWidth();
      left = std::min(x, other);
      width = std::max<qreal>(std::abs(other - x), 1);
    }
    const QRect box = QRectF(LogPane::TEXT_MARGIN + left, y, width, p->line_height()).toAlignedRect();
    return box.translated(p->viewport()->mapToGlobal(QPoint(0, 0)));
  }

  int offsetAtPoint(const QPoint& point) const override {
    const LogPane* p = pane();
    const QPoint at = p->viewport()->mapFromGlobal(point);
    if (!p->viewport()->rect().contains(at)) return -1;
    return _int(p->_offset(p->_hit(at, QTextLine::CursorOnCharacter)));
  }

  void scrollToSubstring(int start, int end) override {
    LogPane* p = pane();
    p->_ensure_visible(p->_pos_at(end));
    p->_ensure_visible(p->_pos_at(start));
  }

  // One font and colour throughout: no attributes, over the whole text.
  QString attributes(int offset, int* start, int* end) const override {
    const qsizetype count = pane()->character_count();
    *start = *end = -1;
    if (offset < -2 || offset > count) return {};
    *start = 0;
    *end = _int(count);
    return {};
  }

  // ----- QAccessibleEditableTextInterface

  void deleteText(int start, int end) override { replaceText(start, end, QString()); }

  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }

  void replaceText(int start, int end, const QString& text) override {
    LogPane* p = pane();
    const LogPane::Pos from = p->_pos_at(start);
    const LogPane::Pos to = p->_pos_at(end);
    if (from == to && text.isEmpty()) return;
    p->anchor_ = from;
    p->cursor_ = to;
    if (text.isEmpty())
      p->_remove_selection();
    else
      p->_insert_at_cursor(text);
    p->_edited();
  }

 private:
  LogPane* pane() const { return static_cast<LogPane*>(widget()); }

  QString _text(qsizetype from, qsizetype to) const {
    const LogPane* p = pane();
    return p->_text_between(p->_pos_at(from), p->_pos_at(to));
  }

  // The item of the boundary's kind before (which < 0), at (0) or after (> 0)
  // the offset. An offset of -1 is the end of the text, -2 the cursor.
  QString _item(int offset, QAccessible::TextBoundaryType type, int which, int* start, int* end) const {
    const LogPane* p = pane();
    const qsizetype count = p->character_count();
    *start = *end = -1;
    const qsizetype at = offset == -2 ? p->_offset(p->cursor_) : offset == -1 ? count : offset;
    if (count == 0 || at < 0 || at > count) return {};
    if ((which < 0 && at == 0) || (which > 0 && at == count)) return {};
    if (which == 0 && at == count && type == QAccessible::CharBoundary) return {};
    qsizetype from = 0;
    qsizetype to = count;
    switch (type) {
      case QAccessible::NoBoundary:
        if (which != 0) return {};
        break;
      case QAccessible::LineBoundary:
      case QAccessible::ParagraphBoundary: {
        const qint64 number = p->_pos_at(at).line + which;
        if (number < p->first_number_ || number > p->_last_number()) return {};
        from = p->_line_start(number);
        to = from + p->_line_at(number).size() + (number < p->_last_number() ? 1 : 0);
        break;
      }
      default:
        if (!_bounded_item(at, type, which, from, to)) return {};
        break;
    }
    *start = _int(from);
    *end = _int(to);
    return _text(from, to);
  }

  // Characters, words and sentences, from the text of the offset's line and
  // the lines around it: items are separated by the finder's boundaries that
  // start or end one. While the item found reaches an edge of the text looked
  // at, more lines are looked at, up to ITEM_REACH units either side.
  bool _bounded_item(qsizetype at, QAccessible::TextBoundaryType type, int which, qsizetype& from,
                     qsizetype& to) const {
    const LogPane* p = pane();
    const qint64 number = p->_pos_at(at).line;
    const qsizetype low = std::max<qsizetype>(at - ITEM_REACH, 0);
    const qsizetype high = std::min(at + ITEM_REACH, p->character_count());
    const QTextBoundaryFinder::BoundaryType kind = type == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                                                   : type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                                       : QTextBoundaryFinder::Sentence;
    const QTextBoundaryFinder::BoundaryReasons edges =
        QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem;
    for (qint64 around = 1;; around *= 2) {
      const qint64 first = std::max(number - around, p->first_number_);
      const qint64 last = std::min(number + around, p->_last_number());
      const qsizetype window_start = std::max(p->_line_start(first), low);
      const qsizetype window_end =
          std::min(p->_line_start(last) + p->_line_at(last).size() + (last < p->_last_number() ? 1 : 0), high);
      const QString window = _text(window_start, window_end);
      const qsizetype size = window.size();
      QTextBoundaryFinder finder(kind, window);
      const auto is_edge = [&](qsizetype x) {
        if (x <= 0 || x >= size) return true;
        finder.setPosition(x);
        return finder.boundaryReasons().testAnyFlags(edges);
      };
      const auto previous = [&](qsizetype x) -> qsizetype {
        finder.setPosition(x);
        for (;;) {
          const qsizetype edge = finder.toPreviousBoundary();
          if (edge <= 0) return 0;
          if (finder.boundaryReasons().testAnyFlags(edges)) return edge;
        }
      };
      const auto next = [&](qsizetype x) -> qsizetype {
        finder.setPosition(x);
        for (;;) {
          const qsizetype edge = finder.toNextBoundary();
          if (edge < 0 || edge >= size) return size;
          if (finder.boundaryReasons().testAnyFlags(edges)) return edge;
        }
      };
      const qsizetype local = at - window_start;
      qsizetype item_start = 0;
      qsizetype item_end = 0;
      if (which == 0) {
        item_start = is_edge(local) ? local : previous(local);
        if (item_start == size) item_start = previous(size);  // at the end of the text: the last item
        item_end = next(item_start);
      } else if (which < 0) {
        item_end = is_edge(local) ? local : previous(local);
        item_start = item_end > 0 ? previous(item_end) : 0;
      } else {
        item_start = next(local);
        item_end = item_start < size ? next(item_start) : size;
      }
      const bool more_before = window_start > low && item_start == 0;
      const bool more_after = window_end < high && item_end == size;
      if (more_before || more_after) continue;
      if (item_start >= item_end) return false;
      from = window_start + item_start;
      to = window_start + item_end;
      return true;
    }
  }
};

namespace {

QAccessibleInterface* _log_pane_accessible(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String("LogPane")) return nullptr;
  auto* pane = qobject_cast<LogPane*>(object);
  return pane != nullptr ? new LogPaneAccessible(pane) : nullptr;
}

}  // namespace

void LogPane::_install_accessible_factory() {
  static const bool installed = [] {
    QAccessible::installFactory(_log_pane_accessible);
    return true;
  }();
  Q_UNUSED(installed);
}
