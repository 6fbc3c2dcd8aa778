#include "ui/pane/log_pane.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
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

// The find field looks at most this many lines a turn of the event loop, and
// stops once it has run about this long, well within a frame.
constexpr qsizetype SEARCH_SLICE_LINES = 20'000;
constexpr qint64 SEARCH_SLICE_NS = 4'000'000;

LogPane::LogPane(QWidget* parent) : QAbstractScrollArea(parent) {
  PANES.push_back(this);
  text_.set_line_limit(PANE_LINE_LIMIT);
  text_.set_budget(PANE_KEEP_LINES, PANE_KEEP_CHARACTERS);
  text_.set_history_limit(PANE_UNDO_CHARACTERS);
  text_.set_insert_slice(PANE_INSERT_SLICE);
  text_.on_change([this](const PaneText::Change& change) { _changed(change); });
  // The selection moves with an edit or an append too; only the user's own
  // moves and Select All make it the primary selection (_select), which the
  // pane holds while something is selected.
  text_.on_selection([this] {
    viewport()->update();
    if (!has_selection()) _release_selection();
  });
  install_pane_accessible(this, this, text_);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // As the stock text area: the wheel scrolls without taking the focus.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  setAttribute(Qt::WA_KeyCompression);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  viewport()->setCursor(Qt::IBeamCursor);
  line_height_ = std::max(QFontMetrics(font()).lineSpacing(), 1);
  find_ = new FindBar(this);
  connect(find_, &FindBar::search, this, [this](const QString& needle, int direction) {
    text_.start_search(needle, FindBar::case_for(needle), direction);
    _search_slice();
  });
  connect(find_, &FindBar::text_changed, this, [this] { viewport()->update(); });
  connect(find_, &FindBar::closed, this, &LogPane::_close_find);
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

LogPane::~LogPane() {
  std::erase(PANES, this);
  _release_selection();
}

bool LogPane::exists(const LogPane* pane) {
  return pane != nullptr && std::find(PANES.begin(), PANES.end(), pane) != PANES.end();
}


// ----- appending and dropping --------------------------------------------------

void LogPane::append_text(QStringView text, bool scroll) {
  if (text.isEmpty()) return;
  text_.append(text);
  if (scroll) {
    if (find_->isVisible())
      follow_after_find_ = true;
    else
      top_ = _end_top();
  }
  _sync_scroll_bar();
  viewport()->update();
  emit text_changed();
}

void LogPane::drop_oldest_lines(qsizetype keep) {
  if (store().line_count() <= std::max<qsizetype>(keep, 1)) return;
  text_.drop_oldest(keep);
  _sync_scroll_bar();
  viewport()->update();
  emit text_changed();
}

void LogPane::_changed(const PaneText::Change& change) {
  switch (change.kind) {
    case PaneText::Change::Kind::append:
      layouts_.remove(change.line);  // it may have grown
      _set_extra_rows(change.line, 0);
      break;
    case PaneText::Change::Kind::drop: {
      const qint64 first = change.line;
      for (auto it = layouts_.begin(); it != layouts_.end();) {
        if (it.key() < first)
          it = layouts_.erase(it);
        else
          ++it;
      }
      while (!extra_rows_.empty() && extra_rows_.begin()->first < first) _set_extra_rows(extra_rows_.begin()->first, 0);
      // The view stays on the lines it shows, wherever they are.
      if (top_.line < first) top_ = {first, 0};
      // An insert under way may have gone with them.
      _keep_inserting();
      break;
    }
    case PaneText::Change::Kind::edit:
      _edited();
      break;
  }
}

// ----- layout and the view ---------------------------------------------------

int LogPane::_wrap_width() const { return std::max(viewport()->width() - 2 * TEXT_MARGIN, 1); }

int LogPane::_rows_in_view() const { return std::max((viewport()->height() - 2 * TEXT_MARGIN) / line_height_, 1); }

LogPane::Layout LogPane::_layout(qint64 number) const {
  auto found = layouts_.find(number);
  if (found != layouts_.end()) return *found;
  if (layouts_.size() >= LAYOUTS_KEPT) layouts_.clear();
  auto layout = std::make_shared<QTextLayout>(store().line_at(number), font(), viewport());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  layout->setCacheEnabled(true);
  if (!preedit_.isEmpty() && number == cursor().line) {
    layout->setPreeditArea(static_cast<int>(cursor().column), preedit_);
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
    const auto [first, last] = store().whole_line(number);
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
  return store().goes_on(number) || (number > store().first_number() && store().goes_on(number - 1));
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
  _place_find();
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
  const Place from = text_.selection_start();
  const Place to = text_.selection_end();
  const Place caret = cursor();
  const QString highlight = find_->isVisible() ? find_->text() : QString();
  const Qt::CaseSensitivity highlight_case = FindBar::case_for(highlight);
  QTextCharFormat selected;
  selected.setBackground(palette().brush(QPalette::Highlight));
  selected.setForeground(palette().brush(QPalette::HighlightedText));
  QTextCharFormat found;
  found.setBackground(QColor(0xff, 0xd7, 0x00, 0x90));
  const qreal space = QFontMetricsF(font()).horizontalAdvance(u' ');
  qreal y = TEXT_MARGIN - static_cast<qreal>(top_.row) * line_height_;
  for (qint64 number = top_.line; number <= store().last_number() && y < viewport()->height(); ++number) {
    const Layout& laid = _layout(number);
    const qreal height = static_cast<qreal>(laid.rows) * line_height_;
    if (y + height >= area.top() && y <= area.bottom()) {
      const QString& text = store().line_at(number);
      QList<QTextLayout::FormatRange> formats;
      if (!highlight.isEmpty()) {
        for (qsizetype at = text.indexOf(highlight, 0, highlight_case); at >= 0;
             at = text.indexOf(highlight, at + highlight.size(), highlight_case)) {
          formats.append({static_cast<int>(at), static_cast<int>(highlight.size()), found});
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
      if (in_selection && number < to.line && !store().goes_on(number)) {
        const QTextLine last = laid.layout->lineAt(laid.rows - 1);
        const qreal x = TEXT_MARGIN + (last.isValid() ? last.naturalTextWidth() : 0);
        painter.fillRect(QRectF(x, y + (laid.rows - 1) * line_height_, space, line_height_),
                         palette().brush(QPalette::Highlight));
      }
      if (cursor_shown_ && number == caret.line) {
        laid.layout->drawCursor(&painter, origin, static_cast<int>(caret.column + preedit_cursor_), 1);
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
    if (point.y() < y + height || number == store().last_number()) {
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
  place = store().clamped(place);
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
  place = store().clamped(place);
  const QTextLine line = _layout(place.line).layout->lineForTextPosition(static_cast<int>(place.column));
  if (!line.isValid()) return {{place.line, 0}, {place.line, store().line_at(place.line).size()}};
  return {{place.line, line.textStart()}, {place.line, line.textStart() + line.textLength()}};
}

// ----- the find field ------------------------------------------------------------

void LogPane::open_find() {
  if (find_->isHidden()) follow_after_find_ = at_end_;
  find_->open();
  _place_find();
}

void LogPane::_place_find() {
  if (find_->isHidden()) {
    setViewportMargins(0, 0, 0, 0);
    return;
  }
  const int height = find_->sizeHint().height();
  const QRect inside = contentsRect();
  const int bar = verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0;
  find_->setGeometry(inside.left(), inside.bottom() + 1 - height, inside.width() - bar, height);
  find_->raise();
  setViewportMargins(0, 0, 0, height);
}

// Escape in the field: the view goes back to the end if it followed the end,
// and follows it again.
void LogPane::_close_find() {
  text_.stop_search();
  _place_find();
  setFocus(Qt::OtherFocusReason);
  if (follow_after_find_) scroll_to_end();
  follow_after_find_ = false;
  viewport()->update();
}

void LogPane::_search_slice() {
  const PaneText::Search result = text_.search_slice(SEARCH_SLICE_LINES, SEARCH_SLICE_NS);
  if (result == PaneText::Search::going) {
    QTimer::singleShot(0, this, [this] {
      if (text_.searching()) _search_slice();
    });
    return;
  }
  if (result == PaneText::Search::found) _select(text_.anchor(), text_.cursor());
  find_->show_found(result == PaneText::Search::found);
}
