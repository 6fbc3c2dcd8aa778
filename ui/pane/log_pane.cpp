#include "ui/pane/log_pane.h"

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/pane/find_bar.h"
#include "ui/pane/pane_accessible.h"
#include "ui/pane/pane_limits.h"

namespace {

// Layouts kept before the cache starts afresh.
constexpr qsizetype LAYOUTS_KEPT = 512;
// The pieces of a cut line laid out either side of one that is.
constexpr qint64 PIECES_LAID_OUT_AROUND = 32;

std::vector<const LogPane*> PANES;  // UI thread only

}  // namespace

LogPane::LogPane(QWidget* parent) : QAbstractScrollArea(parent) {
  PANES.push_back(this);
  install_pane_accessible();
  store_.set_line_limit(PANE_LINE_LIMIT);
  store_.set_budget(PANE_KEEP_LINES, PANE_KEEP_CHARACTERS);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // As the stock text area: the wheel scrolls without taking the focus.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  setAttribute(Qt::WA_KeyCompression);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  viewport()->setCursor(Qt::IBeamCursor);
  line_height_ = std::max(QFontMetrics(font()).lineSpacing(), 1);
  store_.keep_place(&cursor_);
  store_.keep_place(&anchor_);
  find_ = new FindBar(this);
  connect(find_, &FindBar::height_changed, this, [this](int height) { setViewportMargins(0, 0, 0, height); });
  // The bar's arrows and trough move the view by rows, as its slider does.
  connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int action) {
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

LogPane::~LogPane() { std::erase(PANES, this); }

bool LogPane::exists(const LogPane* pane) {
  return pane != nullptr && std::find(PANES.begin(), PANES.end(), pane) != PANES.end();
}

void LogPane::set_budget(qsizetype lines, qsizetype characters) { store_.set_budget(lines, characters); }

// ----- appending and dropping --------------------------------------------------

void LogPane::append_text(QStringView text, bool scroll) {
  if (text.isEmpty()) return;
  const bool tell = QAccessible::isActive();
  const qint64 last_before = store_.last_number();
  const qint64 end_before = tell ? store_.offset_of(store_.end()) : 0;
  // A caret at the very end stays there, so that typing goes after the new text.
  const bool cursor_at_end = cursor_ == store_.end();
  const bool anchor_at_end = anchor_ == store_.end();
  store_.append(text);
  if (cursor_at_end) cursor_ = store_.end();
  if (anchor_at_end) anchor_ = store_.end();
  layouts_.remove(last_before);  // it may have grown
  _set_extra_rows(last_before, 0);
  if (tell) tell_change(this, end_before, {}, store_.text_between(store_.place_at(end_before), store_.end()));
  _drop(store_.lines_within_budget());
  if (scroll) top_ = _end_top();
  _sync_scroll_bar();
  viewport()->update();
  if (tell) tell_cursor(this);
  emit text_changed();
}

void LogPane::drop_oldest_lines(qsizetype keep) {
  if (store_.line_count() <= std::max<qsizetype>(keep, 1)) return;
  _drop(keep);
  _sync_scroll_bar();
  viewport()->update();
  if (QAccessible::isActive()) tell_cursor(this);
  emit text_changed();
}

void LogPane::_drop(qsizetype keep) {
  keep = std::max<qsizetype>(keep, 1);
  if (store_.line_count() <= keep) return;
  const qint64 first = store_.first_number() + store_.line_count() - keep;
  if (QAccessible::isActive()) tell_change(this, store_.origin(), store_.text_between(store_.start(), {first, 0}), {});
  store_.drop_oldest(keep);
  for (auto it = layouts_.begin(); it != layouts_.end();) {
    if (it.key() < first)
      it = layouts_.erase(it);
    else
      ++it;
  }
  while (!extra_rows_.empty() && extra_rows_.begin()->first < first) _set_extra_rows(extra_rows_.begin()->first, 0);
  history_.forget_before(store_.origin());
  if (top_.line < first) top_ = {first, 0};
  if (at_end_) top_ = _end_top();
}

// ----- layout and the view ---------------------------------------------------

int LogPane::_wrap_width() const { return std::max(viewport()->width() - 2 * TEXT_MARGIN, 1); }

int LogPane::_rows_in_view() const { return std::max((viewport()->height() - 2 * TEXT_MARGIN) / line_height_, 1); }

LogPane::Layout LogPane::_layout(qint64 number) const {
  auto found = layouts_.find(number);
  if (found != layouts_.end()) return *found;
  if (layouts_.size() >= LAYOUTS_KEPT) layouts_.clear();
  auto layout = std::make_shared<QTextLayout>(store_.line_at(number), font(), viewport());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->setCacheEnabled(true);
  if (!preedit_.isEmpty() && number == cursor_.line) {
    layout->setPreeditArea(static_cast<int>(cursor_.column), preedit_);
    layout->setFormats(preedit_formats_);
  }
  const qreal width = _wrap_width();
  int rows = 0;
  layout->beginLayout();
  for (QTextLine row = layout->createLine(); row.isValid(); row = layout->createLine()) {
    row.setLineWidth(width);
    row.setPosition(QPointF(0, rows * line_height_));
    ++rows;
  }
  layout->endLayout();
  rows = std::max(rows, 1);
  _set_extra_rows(number, rows - 1);
  const Layout laid = *layouts_.insert(number, Layout{std::move(layout), rows});
  // The scroll bar counts the rows of the lines laid out: the other pieces of
  // a line cut at the limit are laid out with it (up to a bound), so that the
  // slider goes smoothly through a long wrapped line once it comes into view.
  if (!laying_out_pieces_ && _is_cut(number)) {
    laying_out_pieces_ = true;
    const auto [first, last] = store_.whole_line(number);
    const qint64 from = std::max(first, number - PIECES_LAID_OUT_AROUND);
    const qint64 to = std::min(last, number + PIECES_LAID_OUT_AROUND);
    for (qint64 piece = from; piece <= to; ++piece) {
      if (!layouts_.contains(piece)) _layout(piece);
    }
    laying_out_pieces_ = false;
  }
  return laid;
}

bool LogPane::_is_cut(qint64 number) const {
  return store_.goes_on(number) || (number > store_.first_number() && store_.goes_on(number - 1));
}

void LogPane::_forget_layouts() const {
  layouts_.clear();
  extra_rows_.clear();
  block_extra_rows_.clear();
}

LogPane::Row LogPane::_row_of(Place place) const {
  const QTextLine line = _layout(place.line).layout->lineForTextPosition(static_cast<int>(place.column));
  return {place.line, line.isValid() ? line.lineNumber() : 0};
}

void LogPane::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  find_->place();
  const bool was_at_end = at_end();
  _forget_layouts();
  if (was_at_end)
    top_ = _end_top();
  else
    top_.row = std::min(top_.row, _layout(top_.line).rows - 1);
  _sync_scroll_bar();
}

void LogPane::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    const bool was_at_end = at_end();
    line_height_ = std::max(QFontMetrics(font()).lineSpacing(), 1);
    _forget_layouts();
    top_ = was_at_end ? _end_top() : Row{top_.line, 0};
    _sync_scroll_bar();
    viewport()->update();
  }
}

// ----- painting ----------------------------------------------------------------

void LogPane::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::Text));
  const QRect area = event->rect();
  const auto [from, to] = std::minmax(anchor_, cursor_);
  QTextCharFormat selected;
  selected.setBackground(palette().brush(QPalette::Highlight));
  selected.setForeground(palette().brush(QPalette::HighlightedText));
  QTextCharFormat found;
  found.setBackground(QColor(0xff, 0xd7, 0x00, 0x90));
  const qreal space = QFontMetricsF(font()).horizontalAdvance(u' ');
  qreal y = TEXT_MARGIN - static_cast<qreal>(top_.row) * line_height_;
  for (qint64 number = top_.line; number <= store_.last_number() && y < viewport()->height(); ++number) {
    const Layout& laid = _layout(number);
    const qreal height = static_cast<qreal>(laid.rows) * line_height_;
    if (y + height >= area.top() && y <= area.bottom()) {
      const QString& text = store_.line_at(number);
      QList<QTextLayout::FormatRange> formats;
      if (!highlight_.isEmpty()) {
        for (qsizetype at = text.indexOf(highlight_, 0, highlight_case_); at >= 0;
             at = text.indexOf(highlight_, at + highlight_.size(), highlight_case_)) {
          formats.append({static_cast<int>(at), static_cast<int>(highlight_.size()), found});
        }
      }
      const bool in_selection = from != to && from.line <= number && number <= to.line;
      if (in_selection) {
        const qsizetype start = number == from.line ? from.column : 0;
        const qsizetype end = number == to.line ? to.column : text.size();
        if (end > start) formats.append({static_cast<int>(start), static_cast<int>(end - start), selected});
      }
      const QPointF origin(TEXT_MARGIN, y);
      laid.layout->draw(&painter, origin, formats);
      // A selected line end shows as a blank's width of selection, as the
      // stock text area shows it; an empty selected line thus shows too.
      if (in_selection && number < to.line && !store_.goes_on(number)) {
        const QTextLine last = laid.layout->lineAt(laid.rows - 1);
        const qreal x = TEXT_MARGIN + (last.isValid() ? last.naturalTextWidth() : 0);
        painter.fillRect(QRectF(x, y + (laid.rows - 1) * line_height_, space, line_height_),
                         palette().brush(QPalette::Highlight));
      }
      if (cursor_shown_ && number == cursor_.line) {
        laid.layout->drawCursor(&painter, origin, static_cast<int>(cursor_.column + preedit_cursor_), 1);
      }
    }
    y += height;
  }
}

// ----- places on the screen ----------------------------------------------------

Place LogPane::place_at_point(QPointF point, QTextLine::CursorPosition mode) const {
  qreal y = TEXT_MARGIN - static_cast<qreal>(top_.row) * line_height_;
  for (qint64 number = top_.line;; ++number) {
    const Layout& laid = _layout(number);
    const qreal height = static_cast<qreal>(laid.rows) * line_height_;
    if (point.y() < y + height || number == store_.last_number()) {
      int row = static_cast<int>(std::floor((point.y() - y) / line_height_));
      if (number == top_.line) row = std::max(row, top_.row);
      row = std::clamp(row, 0, laid.rows - 1);
      const QTextLine line = laid.layout->lineAt(row);
      return {number, line.isValid() ? line.xToCursor(point.x() - TEXT_MARGIN, mode) : 0};
    }
    y += height;
  }
}

QRectF LogPane::character_box(Place place) const {
  place = store_.clamped(place);
  if (place.line < top_.line) return {};
  const int view_rows = _rows_in_view() + 1;
  qint64 rows = -static_cast<qint64>(top_.row);
  for (qint64 number = top_.line; number < place.line; ++number) {
    rows += _layout(number).rows;
    if (rows > view_rows) return {};
  }
  const QTextLayout& layout = *_layout(place.line).layout;
  const int column = static_cast<int>(place.column);
  const QTextLine line = layout.lineForTextPosition(column);
  if (!line.isValid()) return {};
  const qreal y = TEXT_MARGIN + static_cast<qreal>(rows + line.lineNumber()) * line_height_;
  if (y + line_height_ <= 0 || y >= viewport()->height()) return {};
  // From the character's edge to the next character's; a line end is as wide as a blank.
  const qreal x = line.cursorToX(column);
  const int next = layout.nextCursorPosition(column);
  qreal left = x;
  qreal width = QFontMetricsF(font()).horizontalAdvance(u' ');
  if (next > column) {
    const qreal other =
        next <= line.textStart() + line.textLength() ? line.cursorToX(next) : line.x() + line.naturalTextWidth();
    left = std::min(x, other);
    width = std::max<qreal>(std::abs(other - x), 1);
  }
  return QRectF(TEXT_MARGIN + left, y, width, line_height_);
}

std::pair<Place, Place> LogPane::row_around(Place place) const {
  place = store_.clamped(place);
  const QTextLine line = _layout(place.line).layout->lineForTextPosition(static_cast<int>(place.column));
  if (!line.isValid()) return {{place.line, 0}, {place.line, store_.line_at(place.line).size()}};
  return {{place.line, line.textStart()}, {place.line, line.textStart() + line.textLength()}};
}

void LogPane::set_highlight(const QString& needle, Qt::CaseSensitivity sensitivity) {
  highlight_ = needle;
  highlight_case_ = sensitivity;
  viewport()->update();
}

void LogPane::open_find() { find_->open(); }
