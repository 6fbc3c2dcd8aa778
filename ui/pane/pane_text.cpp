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
  store_.keep_place(&inserting_.at);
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
  // An insert whose place goes would go in before every line kept, so the
  // budget would drop the rest of it too: it ends here.
  const bool insert_dropped = inserting() && inserting_.at.line < change.line;
  store_.drop_oldest(keep);
  if (insert_dropped) inserting_ = {};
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

const QString& PaneText::cut_note() {
  static const QString note = QStringLiteral("✂️ Texto demasiado grande para el panel: se conserva solo su final.");
  return note;
}

PaneText::Change PaneText::_replace_at(qint64 offset, qsizetype length, QStringView text, bool with_text, Place& end) {
  Change change;
  change.kind = Change::Kind::edit;
  change.position = offset - store_.origin();
  const Place from = store_.place_at(offset);
  const Place to = store_.place_at(offset + length);
  change.line = from.line;
  if (with_text) change.removed = store_.text_between(from, to);
  store_.remove(from, to);
  // The removal may have cut the line anew: the place is found again by its offset.
  end = store_.insert(store_.place_at(offset), text);
  if (with_text) change.inserted = store_.text_between(store_.place_at(offset), end);
  return change;
}

void PaneText::replace(Place from, Place to, QStringView text) { _edit(from, to, text, nullptr); }

void PaneText::paste(Place from, Place to, const QString& text) { _edit(from, to, text, &text); }

void PaneText::_finish_insert_keeping(std::initializer_list<Place*> places) {
  if (!inserting()) return;
  edited_ = places;
  for (Place* place : edited_) store_.keep_place(place);
  finish_insert();
  for (Place* place : edited_) store_.forget_place(place);
  edited_.clear();
}

void PaneText::_edit(Place from, Place to, QStringView text, const QString* owner) {
  _finish_insert_keeping({&from, &to});
  from = store_.clamped(from);
  to = store_.clamped(to);
  if (to < from) std::swap(from, to);
  if (from == to && text.isEmpty()) return;
  const qint64 offset = store_.offset_of(from);
  const qsizetype length = store_.offset_of(to) - offset;
  const qsizetype start = _start_within_budget(text, from, to);
  QString note;
  if (start > 0) note = (from.column > 0 ? QStringLiteral("\n") : QString()) + cut_note() + u'\n';
  const QStringView rest = text.sliced(start);
  const qsizetype now = owner != nullptr ? _slice_end(rest) : rest.size();
  // The history keeps what the store made of the text, so that an undo takes
  // back exactly what came ("\r\n" pasted is one line end here). An edit too
  // large for it is not copied at all.
  const bool keep = history_.fits(length + note.size() + rest.size());
  if (!keep) history_.forget_all();
  const QString first = note.isEmpty() ? QString() : note + rest.first(now).toString();
  const QStringView goes_in = note.isEmpty() ? rest.first(now) : QStringView(first);
  Place end;
  const Change change = _replace_at(offset, length, goes_in, keep || _want_text(), end);
  cursor_ = anchor_ = end;
  if (length > 0 || !goes_in.isEmpty()) {
    if (keep) history_.record({offset, change.removed, change.inserted});
    if (now < rest.size()) inserting_ = {*owner, start + now, end, keep};
    _tell(change);
  }
  _drop(store_.lines_within_budget());
  _tell_selection();
}

qsizetype PaneText::_start_within_budget(QStringView text, Place from, Place to) const {
  const qsizetype budget_lines = store_.budget_lines();
  const qsizetype budget_characters = store_.budget_characters();
  if (budget_lines <= 0 && budget_characters <= 0) return 0;
  // The text of the lines it goes into stays around it, and the note takes a line.
  const qsizetype around = from.column + store_.line_at(to.line).size() - to.column;
  const qsizetype note = cut_note().size() + 2;
  const qsizetype room_characters =
      budget_characters > 0 ? std::max<qsizetype>(budget_characters - note - around, 1) : text.size();
  const qsizetype room_lines = budget_lines > 0 ? std::max<qsizetype>(budget_lines - 1, 1) : text.size();
  // A text has no more line ends than characters.
  if (text.size() <= room_characters && text.size() <= room_lines) return 0;
  // Called for every character of a text up to the budget's size: the
  // common characters, between "\r" and U+2028, take one comparison.
  const char16_t* const chars = text.utf16();
  const auto line_end_at = [chars, size = text.size()](qsizetype at) {
    const char16_t c = chars[at];
    if (c > u'\r' && c < 0x2028) return false;
    if (c == u'\r') return at + 1 == size || chars[at + 1] != u'\n';  // "\r\n" is one, at its "\n"
    return c == u'\n' || c == 0x2028 || c == 0x2029;
  };
  // Back from the end as far as the room goes, in lines and characters.
  const qsizetype low = std::max<qsizetype>(text.size() - room_characters, 0);
  qsizetype ends = 0;
  for (qsizetype at = text.size(); at > low; --at) {
    if (line_end_at(at - 1) && ++ends > room_lines) return at;
  }
  if (low == 0) return 0;
  // Out of characters: from the first line's start, or where a character starts.
  for (qsizetype at = low - 1; at < text.size(); ++at) {
    if (line_end_at(at)) return at + 1;
  }
  return text[low].isLowSurrogate() ? low + 1 : low;
}

qsizetype PaneText::_slice_end(QStringView text) const {
  if (insert_slice_ <= 0 || text.size() <= insert_slice_) return text.size();
  for (qsizetype at = insert_slice_; at > insert_slice_ / 2; --at) {
    const char16_t c = text[at - 1].unicode();
    if (c == u'\n' || c == 0x2028 || c == 0x2029) return at;
    if (c == u'\r') return text[at] == u'\n' ? at + 1 : at;
  }
  const qsizetype at = insert_slice_;
  return text[at - 1].isHighSurrogate() || (text[at - 1] == u'\r' && text[at] == u'\n') ? at + 1 : at;
}

bool PaneText::insert_slice() {
  if (!inserting()) return false;
  const QStringView rest = QStringView(inserting_.text).sliced(inserting_.next);
  const qsizetype now = _slice_end(rest);
  // The caret, the anchor or a place being edited that was where the text
  // goes in stays after it.
  std::vector<Place*> followers;
  for (Place* place : {&cursor_, &anchor_}) {
    if (*place == inserting_.at) followers.push_back(place);
  }
  for (Place* place : edited_) {
    if (*place == inserting_.at) followers.push_back(place);
  }
  const qint64 offset = store_.offset_of(inserting_.at);
  Place end;
  const Change change = _replace_at(offset, 0, rest.first(now), inserting_.record || _want_text(), end);
  if (inserting_.record && !history_.extend(offset, change.inserted)) inserting_.record = false;
  inserting_.next += now;
  inserting_.at = end;
  for (Place* place : followers) *place = end;
  if (!inserting()) {
    inserting_ = {};
    history_.close_step();
  }
  _tell(change);
  _drop(store_.lines_within_budget());
  _tell_selection();
  return inserting();
}

void PaneText::move_text(Place first, Place last, Place to) {
  _finish_insert_keeping({&first, &last, &to});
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
  const bool keep = history_.fits(2 * rearranged.size());
  if (!keep) history_.forget_all();
  Place after;
  const Change change = _replace_at(start, end - start, rearranged, keep || _want_text(), after);
  if (keep) history_.record({start, change.removed, change.inserted});
  history_.close_step();
  anchor_ = store_.place_at(moved_at);
  cursor_ = store_.place_at(moved_at + moved.size());
  _tell(change);
  _tell_selection();
}

void PaneText::_apply(const EditHistory::Edit& edit, bool backwards) {
  const QString& gone = backwards ? edit.inserted : edit.removed;
  const QString& comes = backwards ? edit.removed : edit.inserted;
  const qsizetype now = _slice_end(comes);
  Place end;
  // The history has the text already: it is copied only for the listeners.
  const Change change = _replace_at(edit.offset, gone.size(), QStringView(comes).first(now), _want_text(), end);
  cursor_ = anchor_ = end;
  if (now < comes.size()) inserting_ = {comes, now, end, false};
  _tell(change);
  _drop(store_.lines_within_budget());
  _tell_selection();
}

void PaneText::undo() {
  finish_insert();
  if (const auto edit = history_.undo()) _apply(*edit, true);
}

void PaneText::redo() {
  finish_insert();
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
