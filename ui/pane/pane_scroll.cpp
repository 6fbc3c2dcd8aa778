// The log pane's view position and its scroll bar: the row at the top, the
// end's top, and the rows the bar counts (summed per block of lines).
#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <climits>

#include "ui/pane/log_pane.h"

namespace {

// Lines per block of the scroll bar's row counts (1,024).
constexpr int ROW_BLOCK_BITS = 10;

}  // namespace

LogPane::Row LogPane::_moved(Row row, qint64 rows) const {
  qint64 at = row.row + rows;
  qint64 number = row.line;
  while (at < 0) {
    if (number == store().first_number()) return {number, 0};
    at += _layout(--number).rows;
  }
  for (;;) {
    const int here = _layout(number).rows;
    if (at < here) break;
    if (number == store().last_number()) {
      at = here - 1;
      break;
    }
    at -= here;
    ++number;
  }
  return {number, static_cast<int>(at)};
}

// The top of the view that shows the last row at the bottom.
LogPane::Row LogPane::_end_top() const {
  // Counts rows upwards from the last line. With 10 rows in view, a last line of 4 rows and one of
  // 8 before it, the sum is 12 and the top is row 2 of the longer line. Text shorter than the view
  // starts at its first row.
  const int view_rows = _rows_in_view();
  int below = 0;
  for (qint64 number = store().last_number(); number >= store().first_number(); --number) {
    below += _layout(number).rows;
    if (below >= view_rows) return {number, below - view_rows};
  }
  return {store().first_number(), 0};
}

void LogPane::_set_top(Row top) {
  top_ = std::clamp(top, Row{store().first_number(), 0}, _end_top());
  _sync_scroll_bar();
  viewport()->update();
}

// Keeps two sums in step: a line's rows beyond its first, and their total per block. Lines without
// an entry count as one row.
void LogPane::_set_extra_rows(qint64 number, int rows) const {
  const auto found = extra_rows_.find(number);
  const int before = found != extra_rows_.end() ? found->second : 0;
  if (rows == before) return;
  if (rows > 0)
    extra_rows_[number] = rows;
  else
    extra_rows_.erase(found);
  // Only the difference is added, so setting a line's count again does not count it twice.
  qint64& block = block_extra_rows_[number >> ROW_BLOCK_BITS];
  block += rows - before;
  if (block == 0) block_extra_rows_.erase(number >> ROW_BLOCK_BITS);
}

// Whole blocks of lines first, then the lines of the top's block: the cost
// is the number of blocks and one block's lines, however many lines wrap.
qint64 LogPane::_rows_before(Row top) const {
  const qint64 top_block = top.line >> ROW_BLOCK_BITS;
  qint64 extra = 0;
  for (auto it = block_extra_rows_.begin(); it != block_extra_rows_.end() && it->first < top_block; ++it) {
    extra += it->second;
  }
  for (auto it = extra_rows_.lower_bound(top_block << ROW_BLOCK_BITS); it != extra_rows_.end() && it->first < top.line;
       ++it) {
    extra += it->second;
  }
  return top.line - store().first_number() + extra + top.row;
}

LogPane::Row LogPane::_row_at_bar(int value) const {
  qint64 rows_left = value;
  qint64 number = store().first_number();
  for (const auto& [block, extra] : block_extra_rows_) {
    // The first line kept may lie inside its block, so counting starts there.
    const qint64 start = std::max(block << ROW_BLOCK_BITS, number);
    if (rows_left < start - number) break;
    rows_left -= start - number;
    number = start;
    const qint64 rows = ((block + 1) << ROW_BLOCK_BITS) - start + extra;
    if (rows_left < rows) break;  // in this block
    rows_left -= rows;
    number = (block + 1) << ROW_BLOCK_BITS;
  }
  for (auto it = extra_rows_.lower_bound(number); it != extra_rows_.end(); ++it) {
    if (rows_left < it->first - number) break;
    rows_left -= it->first - number;
    number = it->first;
    // A line with n extra rows has rows 0 to n, hence <= here and n + 1 below.
    if (rows_left <= it->second) return {number, static_cast<int>(rows_left)};
    rows_left -= it->second + 1;
    ++number;
  }
  return {std::min(number + rows_left, store().last_number()), 0};
}

void LogPane::_sync_scroll_bar() {
  const Row end = _end_top();
  if (top_ > end) top_ = end;
  at_end_ = top_ >= end;
  QScrollBar* bar = verticalScrollBar();
  // Setting the range or value can call scrollContentsBy, which would derive top_ from the bar
  // again; the flag makes it return at once.
  syncing_bar_ = true;
  bar->setRange(0, static_cast<int>(std::min<qint64>(_rows_before(end), INT_MAX)));
  bar->setPageStep(_rows_in_view());
  bar->setSingleStep(1);
  bar->setValue(static_cast<int>(std::min<qint64>(_rows_before(top_), INT_MAX)));
  syncing_bar_ = false;
}

void LogPane::scroll_to_end() { _set_top(_end_top()); }

void LogPane::scrollContentsBy(int, int) {
  if (syncing_bar_) return;
  QScrollBar* bar = verticalScrollBar();
  // At the maximum the end is taken directly, since a range capped at INT_MAX would otherwise stop
  // short of it.
  top_ = bar->value() >= bar->maximum() ? _end_top() : _row_at_bar(bar->value());
  at_end_ = top_ >= _end_top();
  viewport()->update();
}

void LogPane::_scroll_rows(int rows) { _set_top(_moved(top_, rows)); }

void LogPane::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
    QAbstractScrollArea::wheelEvent(event);
    return;
  }
  // Small deltas add up until they make a notch of 120: three of 50 scroll one notch and leave 30.
  wheel_rest_ += event->angleDelta().y();
  const int notches = wheel_rest_ / 120;
  wheel_rest_ -= notches * 120;
  if (notches != 0) _scroll_rows(-notches * QApplication::wheelScrollLines());
  event->accept();
}

void LogPane::ensure_visible(Place place) {
  const Row row = _row_of(store().clamped(place));
  if (row < top_) {
    _set_top(row);
    return;
  }
  const int view_rows = _rows_in_view();
  // Starts negative when the top line is partly scrolled off; the loop stops once a view's height
  // is reached, however far the place is.
  qint64 distance = row.row - top_.row;
  for (qint64 number = top_.line; number < row.line && distance < view_rows; ++number) {
    distance += _layout(number).rows;
  }
  if (distance >= view_rows) _set_top(_moved(row, -(view_rows - 1)));
}
