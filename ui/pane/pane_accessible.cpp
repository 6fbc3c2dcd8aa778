#include "ui/pane/pane_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QTextBoundaryFinder>
#include <QWidget>
#include <algorithm>
#include <climits>

#include "ui/pane/pane_text.h"

namespace {

// Offsets as the accessibility interfaces take them.
int _int(qint64 offset) { return static_cast<int>(std::clamp<qint64>(offset, -1, INT_MAX)); }

// How far from the offset asked about the text for characters, words and
// sentences is looked at: they end at line ends, so the offset's line and the
// lines around it are enough, but a line without a limit may be very long.
constexpr qint64 ITEM_REACH = 4096;

// What a pane's accessible interface and events work from: the view, its
// model, and the cursor and anchor as assistive technology last heard of
// them. A child of the pane's widget, found by its name.
class PaneReader : public QObject {
 public:
  PaneReader(QWidget* pane, PaneGeometry* geometry, PaneText& text)
      : QObject(pane), pane_(pane), geometry_(geometry), text_(text) {
    setObjectName(QStringLiteral("paneReader"));
  }
  static PaneReader* of(QObject* object) {
    return static_cast<PaneReader*>(object->findChild<QObject*>(QStringLiteral("paneReader"), Qt::FindDirectChildrenOnly));
  }

  QWidget* pane() const { return pane_; }
  PaneGeometry* geometry() const { return geometry_; }
  const PaneText& text() const { return text_; }

  // At `position` (from the text's start before the change), `removed` went and `inserted` came.
  void tell_change(qint64 position, const QString& removed, const QString& inserted);
  // Tells of the cursor and the selection, if they moved since last told.
  void tell_cursor();

 private:
  QWidget* pane_;
  PaneGeometry* geometry_;
  PaneText& text_;
  qint64 told_cursor_ = -1;
  qint64 told_anchor_ = -1;
};

// The pane as an editable, multi-line text. Offsets are UTF-16 units into the
// pane's text. A line is a row as the screen shows it, a paragraph a line as
// it was written (with its line end); characters (grapheme clusters), words
// and sentences are found by QTextBoundaryFinder in the text around the
// offset, and, as in Qt's own text interfaces, a word or sentence item is
// either one or the text between two of them. The user's cursor and selection
// are the interface's; its edits are the user's own.
class PaneAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
 public:
  explicit PaneAccessible(PaneReader* reader)
      : QAccessibleWidget(reader->pane(), QAccessible::EditableText), reader_(reader) {}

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

  using QAccessibleWidget::text;

  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index != 0 || !model().has_selection()) return;
    *start = _int(_offset(model().selection_start()));
    *end = _int(_offset(model().selection_end()));
  }

  int selectionCount() const override { return model().has_selection() ? 1 : 0; }
  // The pane has one selection: a new one takes its place.
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0 && model().has_selection()) pane()->set_selection(model().cursor(), model().cursor());
  }
  void setSelection(int index, int start, int end) override {
    if (index == 0) pane()->set_selection(_place(start), _place(end));
  }
  int cursorPosition() const override { return _int(_offset(model().cursor())); }
  void setCursorPosition(int position) override { pane()->set_selection(_place(position), _place(position)); }

  QString text(int start, int end) const override {
    const qint64 count = _count();
    const qint64 from = std::clamp<qint64>(start, 0, count);
    return _text(from, end < 0 ? count : std::clamp<qint64>(end, from, count));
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
  int characterCount() const override { return _int(_count()); }

  QRect characterRect(int offset) const override {
    if (offset < 0 || offset > _count()) return {};
    const QRectF box = pane()->character_box(_place(offset));
    if (box.isEmpty()) return {};
    return box.toAlignedRect().translated(pane()->text_area()->mapToGlobal(QPoint(0, 0)));
  }

  int offsetAtPoint(const QPoint& point) const override {
    const QPoint at = pane()->text_area()->mapFromGlobal(point);
    if (!pane()->text_area()->rect().contains(at)) return -1;
    return _int(_offset(pane()->place_at_point(at, QTextLine::CursorOnCharacter)));
  }

  void scrollToSubstring(int start, int end) override {
    pane()->ensure_visible(_place(end));
    pane()->ensure_visible(_place(start));
  }

  // One font and one pair of colours throughout, over the whole text.
  QString attributes(int offset, int* start, int* end) const override {
    const qint64 count = _count();
    *start = *end = -1;
    if (offset < -2 || offset > count) return {};
    *start = 0;
    *end = _int(count);
    const QFont font = widget()->font();
    const QPalette palette = pane()->text_area()->palette();
    const auto rgb = [](const QColor& c) {
      return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
    };
    return QStringLiteral("font-family:\"%1\";font-size:%2pt;color:%3;background-color:%4;")
        .arg(font.family())
        .arg(font.pointSizeF())
        .arg(rgb(palette.color(QPalette::Text)), rgb(palette.color(QPalette::Base)));
  }

  void deleteText(int start, int end) override { replaceText(start, end, QString()); }
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override {
    pane()->replace(_place(start), _place(end), text);
  }

 private:
  PaneGeometry* pane() const { return reader_->geometry(); }
  const PaneText& model() const { return reader_->text(); }
  const LineStore& store() const { return model().store(); }
  qint64 _count() const { return store().character_count(); }
  qint64 _offset(Place place) const { return store().offset_of(place) - store().origin(); }
  Place _place(qint64 offset) const { return store().place_at(store().origin() + offset); }
  QString _text(qint64 from, qint64 to) const { return store().text_between(_place(from), _place(to)); }

  // The item of the boundary's kind before (which < 0), at (0) or after (> 0)
  // the offset. An offset of -1 is the end of the text, -2 the cursor.
  QString _item(int offset, QAccessible::TextBoundaryType type, int which, int* start, int* end) const {
    const qint64 count = _count();
    *start = *end = -1;
    const qint64 at = offset == -2 ? _offset(model().cursor()) : offset == -1 ? count : offset;
    if (count == 0 || at < 0 || at > count) return {};
    if ((which < 0 && at == 0) || (which > 0 && at == count)) return {};
    if (which == 0 && at == count && type == QAccessible::CharBoundary) return {};
    qint64 from = 0;
    qint64 to = count;
    switch (type) {
      case QAccessible::NoBoundary:
        if (which != 0) return {};
        break;
      case QAccessible::LineBoundary:
        if (!_row_item(at, which, from, to)) return {};
        break;
      case QAccessible::ParagraphBoundary:
        if (!_paragraph_item(at, which, from, to)) return {};
        break;
      default:
        if (!_bounded_item(at, type, which, from, to)) return {};
        break;
    }
    *start = _int(from);
    *end = _int(to);
    return _text(from, to);
  }

  // A row as the screen shows it; the row's end takes the line end after it.
  bool _row_item(qint64 at, int which, qint64& from, qint64& to) const {
    const auto span = [&](Place place) {
      const auto [first, last] = pane()->row_around(place);
      const qint64 end = _offset(last);
      // Where the row ends its line, its line end goes with it.
      const bool ends_line = last.column == store().line_at(last.line).size() && !store().goes_on(last.line) &&
                             last.line < store().last_number();
      return std::pair{_offset(first), ends_line ? end + 1 : end};
    };
    auto [row_from, row_to] = span(_place(at));
    if (at == _count() && at > 0 && row_from == at) std::tie(row_from, row_to) = span(_place(at - 1));
    if (which < 0) {
      if (row_from == 0) return false;
      std::tie(row_from, row_to) = span(_place(row_from - 1));
    } else if (which > 0) {
      if (row_to >= _count()) return false;
      std::tie(row_from, row_to) = span(_place(row_to));
    }
    from = row_from;
    to = row_to;
    return true;
  }

  // A line as written, across the cuts of a long line, with its line end.
  bool _paragraph_item(qint64 at, int which, qint64& from, qint64& to) const {
    const LineStore& s = store();
    qint64 number = _place(at).line;
    if (which != 0) {
      const auto [first, last] = s.whole_line(number);
      number = which < 0 ? first - 1 : last + 1;
      if (number < s.first_number() || number > s.last_number()) return false;
    }
    const auto [first, last] = s.whole_line(number);
    from = _offset({first, 0});
    to = _offset({last, s.line_at(last).size()}) + (last < s.last_number() ? 1 : 0);
    return true;
  }

  // Characters, words and sentences, from the text around the offset: items
  // are separated by the finder's boundaries that start or end one. While the
  // item found reaches an edge of the text looked at, more is looked at, up to
  // ITEM_REACH units either side.
  bool _bounded_item(qint64 at, QAccessible::TextBoundaryType type, int which, qint64& from, qint64& to) const {
    const qint64 low = std::max<qint64>(at - ITEM_REACH, 0);
    const qint64 high = std::min(at + ITEM_REACH, _count());
    const QTextBoundaryFinder::BoundaryType kind = type == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                                                   : type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                                       : QTextBoundaryFinder::Sentence;
    const QTextBoundaryFinder::BoundaryReasons edges =
        QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem;
    for (qint64 around = 256;; around *= 2) {
      const qint64 window_start = std::max(at - around, low);
      const qint64 window_end = std::min(at + around, high);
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

  PaneReader* reader_;
};

QAccessibleInterface* _pane_accessible(const QString&, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  PaneReader* reader = PaneReader::of(object);
  return reader != nullptr ? new PaneAccessible(reader) : nullptr;
}

}  // namespace

void install_pane_accessible(QWidget* pane, PaneGeometry* geometry, PaneText& text) {
  static const bool installed = [] {
    QAccessible::installFactory(_pane_accessible);
    return true;
  }();
  Q_UNUSED(installed);
  auto* reader = new PaneReader(pane, geometry, text);
  text.set_want_text([] { return QAccessible::isActive(); });
  text.on_change([reader](const PaneText::Change& change) {
    if (!QAccessible::isActive()) return;
    reader->tell_change(change.position, change.removed, change.inserted);
    reader->tell_cursor();
  });
  text.on_selection([reader] { reader->tell_cursor(); });
}

void PaneReader::tell_change(qint64 position, const QString& removed, const QString& inserted) {
  if (position < 0 || (removed.isEmpty() && inserted.isEmpty())) return;
  QWidget* pane = pane_;
  const int at = _int(position);
  if (removed.isEmpty()) {
    QAccessibleTextInsertEvent event(pane, at, inserted);
    QAccessible::updateAccessibility(&event);
  } else if (inserted.isEmpty()) {
    QAccessibleTextRemoveEvent event(pane, at, removed);
    QAccessible::updateAccessibility(&event);
  } else {
    QAccessibleTextUpdateEvent event(pane, at, removed, inserted);
    QAccessible::updateAccessibility(&event);
  }
}

void PaneReader::tell_cursor() {
  if (!QAccessible::isActive()) return;
  QWidget* pane = pane_;
  const LineStore& store = text_.store();
  const qint64 cursor = store.offset_of(text_.cursor()) - store.origin();
  const qint64 anchor = store.offset_of(text_.anchor()) - store.origin();
  if (cursor == told_cursor_ && anchor == told_anchor_) return;
  if (anchor != cursor || told_anchor_ != told_cursor_) {
    QAccessibleTextSelectionEvent event(pane, _int(std::min(anchor, cursor)), _int(std::max(anchor, cursor)));
    event.setCursorPosition(_int(cursor));
    QAccessible::updateAccessibility(&event);
  }
  if (cursor != told_cursor_) {
    QAccessibleTextCursorEvent event(pane, _int(cursor));
    QAccessible::updateAccessibility(&event);
  }
  told_cursor_ = cursor;
  told_anchor_ = anchor;
}
