#include "ui/pane/pane_text.h"

#include <QElapsedTimer>
#include <algorithm>

namespace {

// Lines looked at between two looks at the clock while searching.
constexpr qsizetype LINES_BETWEEN_CLOCK_CHECKS = 256;

}  // namespace

PaneText::PaneText() {
  store_.keep_place(&cursor_);
  store_.keep_place(&anchor_);
}

void PaneText::_tell(const Change& change) {
  for (const auto& listener : change_listeners_) listener(change);
}

void PaneText::_tell_selection() {
  for (const auto& listener : selection_listeners_) listener();
}

// ----- the tool's text ------------------------------------------------------------

void PaneText::append(QStringView text) {
  if (text.isEmpty()) return;
  Change change;
  change.kind = Change::Kind::append;
  change.line = store_.last_number();
  const bool tell = _want_text();
  const qsizetype count_before = store_.character_count();
  const Place cursor_before = cursor_;
  const Place anchor_before = anchor_;
  const bool cursor_at_end = cursor_ == store_.end();
  const bool anchor_at_end = anchor_ == store_.end();
  store_.append(text);
  // A caret at the very end stays there, so that typing goes after the new text.
  if (cursor_at_end) cursor_ = store_.end();
  if (anchor_at_end) anchor_ = store_.end();
  if (tell) {
    change.position = count_before;
    change.inserted = store_.text_between(store_.place_at(store_.origin() + count_before), store_.end());
  }
  _tell(change);
  _drop(store_.lines_within_budget());
  if (cursor_ != cursor_before || anchor_ != anchor_before) _tell_selection();
}

void PaneText::drop_oldest(qsizetype keep) {
  const Place cursor_before = cursor_;
  const Place anchor_before = anchor_;
  _drop(keep);
  if (cursor_ != cursor_before || anchor_ != anchor_before) _tell_selection();
}

void PaneText::_drop(qsizetype keep) {
  keep = std::max<qsizetype>(keep, 1);
  if (store_.line_count() <= keep) return;
  Change change;
  change.kind = Change::Kind::drop;
  change.line = store_.first_number() + store_.line_count() - keep;
  if (_want_text()) {
    change.position = 0;
    change.removed = store_.text_between(store_.start(), {change.line, 0});
  }
  store_.drop_oldest(keep);
  history_.forget_before(store_.origin());
  _tell(change);
}

// ----- the cursor and the selection -----------------------------------------------

void PaneText::set_selection(Place anchor, Place cursor) {
  history_.close_step();
  anchor = store_.clamped(anchor);
  cursor = store_.clamped(cursor);
  if (anchor == anchor_ && cursor == cursor_) return;
  anchor_ = anchor;
  cursor_ = cursor;
  _tell_selection();
}

// ----- the user's edits -------------------------------------------------------------

PaneText::Change PaneText::_replace_at(qint64 offset, qsizetype length, QStringView text) {
  Change change;
  change.kind = Change::Kind::edit;
  change.position = offset - store_.origin();
  const Place from = store_.place_at(offset);
  const Place to = store_.place_at(offset + length);
  change.line = from.line;
  change.removed = store_.text_between(from, to);
  store_.remove(from, to);
  // The removal may have cut the line anew: the place is found again by its offset.
  const Place end = store_.insert(store_.place_at(offset), text);
  change.inserted = store_.text_between(store_.place_at(offset), end);
  cursor_ = anchor_ = end;
  return change;
}

void PaneText::replace(Place from, Place to, QStringView text) {
  from = store_.clamped(from);
  to = store_.clamped(to);
  if (to < from) std::swap(from, to);
  if (from == to && text.isEmpty()) return;
  const qint64 offset = store_.offset_of(from);
  const Change change = _replace_at(offset, store_.offset_of(to) - offset, text);
  // The history keeps what the store made of the text, so that an undo takes
  // back exactly what came ("\r\n" pasted is one line end here).
  if (!change.removed.isEmpty() || !change.inserted.isEmpty()) {
    history_.record({offset, change.removed, change.inserted});
    _tell(change);
  }
  _tell_selection();
}

void PaneText::move_text(Place first, Place last, Place to) {
  first = store_.clamped(first);
  last = store_.clamped(last);
  to = store_.clamped(to);
  if (last < first) std::swap(first, last);
  if (first == last || (first <= to && to <= last)) return;
  const QString moved = store_.text_between(first, last);
  const qint64 from_offset = store_.offset_of(first);
  const qint64 last_offset = store_.offset_of(last);
  const qint64 to_offset = store_.offset_of(to);
  // One replacement of the text from the first to the last place involved:
  // one step to undo, as the stock text area makes it.
  qint64 start = 0;
  qint64 end = 0;
  QString rearranged;
  qint64 moved_at = 0;
  if (to_offset < from_offset) {
    start = to_offset;
    end = last_offset;
    rearranged = moved + store_.text_between(to, first);
    moved_at = to_offset;
  } else {
    start = from_offset;
    end = to_offset;
    rearranged = store_.text_between(last, to) + moved;
    moved_at = to_offset - moved.size();
  }
  history_.close_step();
  const Change change = _replace_at(start, end - start, rearranged);
  history_.record({start, change.removed, change.inserted});
  history_.close_step();
  anchor_ = store_.place_at(moved_at);
  cursor_ = store_.place_at(moved_at + moved.size());
  _tell(change);
  _tell_selection();
}

void PaneText::_apply(const EditHistory::Edit& edit, bool backwards) {
  const QString& gone = backwards ? edit.inserted : edit.removed;
  const QString& comes = backwards ? edit.removed : edit.inserted;
  const Change change = _replace_at(edit.offset, gone.size(), comes);
  _tell(change);
  _tell_selection();
}

void PaneText::undo() {
  if (const auto edit = history_.undo()) _apply(*edit, true);
}

void PaneText::redo() {
  if (const auto edit = history_.redo()) _apply(*edit, false);
}

// ----- the search ---------------------------------------------------------------------

void PaneText::start_search(const QString& needle, Qt::CaseSensitivity sensitivity, int direction) {
  search_.needle = needle;
  search_.sensitivity = sensitivity;
  search_.direction = direction > 0 ? 1 : -1;
  search_.from = direction > 0 ? selection_end() : selection_start();
  search_.line = search_.from.line;
  search_.first_line = true;
  // Round the whole text once, the first line twice (its part before the start).
  search_.lines_left = needle.isEmpty() ? 0 : store_.line_count() + 1;
}

bool PaneText::_match_on(qint64 number, qsizetype from, qsizetype to, Place& start, Place& end) const {
  const QString& needle = search_.needle;
  // A match may reach back over a cut of a long line into the piece before.
  QString text = store_.line_at(number);
  qsizetype overlap = 0;
  if (number > store_.first_number() && store_.goes_on(number - 1) && !search_.first_line) {
    const QString& before = store_.line_at(number - 1);
    overlap = std::min(before.size(), needle.size() - 1);
    text.prepend(QStringView(before).last(overlap));
  }
  if (from > 0) from += overlap;  // from the line's start, a match may start in the piece before
  to = std::min(to + overlap, text.size());
  qsizetype at = -1;
  if (search_.direction > 0) {
    at = text.indexOf(needle, from, search_.sensitivity);
    if (at >= to) at = -1;
  } else if (to > from) {
    at = text.lastIndexOf(needle, to - 1, search_.sensitivity);
    if (at < from) at = -1;
  }
  if (at < 0) return false;
  start = at < overlap ? Place{number - 1, store_.line_at(number - 1).size() - overlap + at} : Place{number, at - overlap};
  end = {number, at + needle.size() - overlap};
  return true;
}

PaneText::Search PaneText::search_slice(qsizetype max_lines, qint64 max_ns) {
  if (search_.lines_left <= 0) return Search::not_found;
  QElapsedTimer clock;
  clock.start();
  for (qsizetype looked = 0; search_.lines_left > 0; ++looked, --search_.lines_left) {
    if (looked > 0 &&
        (looked >= max_lines || (looked % LINES_BETWEEN_CLOCK_CHECKS == 0 && clock.nsecsElapsed() >= max_ns))) {
      return Search::going;
    }
    // Old lines may have gone, and new ones come, since the last slice.
    search_.line = std::clamp(search_.line, store_.first_number(), store_.last_number());
    const qsizetype size = store_.line_at(search_.line).size();
    qsizetype from = 0;
    qsizetype to = size + 1;
    if (search_.first_line) {
      // The first look at the starting line: after (or before) the start.
      (search_.direction > 0 ? from : to) = std::min(search_.from.column, size);
    } else if (search_.line == search_.from.line && search_.lines_left == 1) {
      // Round again: the rest of the starting line.
      (search_.direction > 0 ? to : from) = std::min(search_.from.column, size);
    }
    Place start, end;
    const bool found = _match_on(search_.line, from, to, start, end);
    search_.first_line = false;
    if (found) {
      search_.lines_left = 0;
      set_selection(start, end);
      return Search::found;
    }
    search_.line += search_.direction;
    if (search_.line > store_.last_number()) search_.line = store_.first_number();
    if (search_.line < store_.first_number()) search_.line = store_.last_number();
  }
  return Search::not_found;
}
