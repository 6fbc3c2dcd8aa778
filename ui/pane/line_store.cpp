#include "ui/pane/line_store.h"

#include <QTextBoundaryFinder>
#include <algorithm>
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
    const bool crlf = c == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n';
    return {at, at + (crlf ? 2 : 1)};
  }
  return {text.size(), -1};
}

// How much text around a cut is looked at for the grapheme cluster it falls
// in: clusters are short (a flag, an emoji sequence, a letter and its marks).
constexpr qsizetype CLUSTER_REACH = 128;

}  // namespace

void LineStore::set_budget(qsizetype lines, qsizetype characters) {
  budget_lines_ = std::max<qsizetype>(lines, 1);
  budget_characters_ = std::max<qsizetype>(characters, 1);
}

// ----- appends, drops and edits -------------------------------------------------

void LineStore::append(QStringView text) {
  if (text.isEmpty()) return;
  qsizetype start = pending_cr_ && text[0] == u'\n' ? 1 : 0;
  pending_cr_ = false;
  for (;;) {
    const auto [end, next] = _line_end(text, start);
    const QStringView segment = text.sliced(start, end - start);
    if (!segment.isEmpty()) {
      // A line made whole by one append is allocated at its size: appending
      // would round its buffer up to the next power of two.
      QString& last = lines_.back().text;
      if (last.isEmpty())
        last = segment.toString();
      else
        last.append(segment);
      characters_ += segment.size();
      _cut_long_line(last_number(), {});
    }
    if (next < 0) return;
    pending_cr_ = end + 1 == text.size() && text[end] == u'\r';  // its "\n" may start the next append
    QString& ended = lines_.back().text;
    if (ended.capacity() - ended.size() > 16) ended.squeeze();
    lines_.emplace_back();
    ++characters_;
    start = next;
  }
}

void LineStore::drop_oldest(qsizetype keep) {
  keep = std::max<qsizetype>(keep, 1);
  if (line_count() <= keep) return;
  const qsizetype dropped = line_count() - keep;
  const size_t starts_dropped = std::min(static_cast<size_t>(dropped), starts_.size());
  starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(starts_dropped));
  for (qsizetype i = 0; i < dropped; ++i) {
    const qsizetype length = lines_.front().text.size() + (lines_.front().goes_on ? 0 : 1);
    characters_ -= length;
    dropped_ += length;
    lines_.pop_front();
  }
  first_number_ += dropped;
  for (Place* place : kept_) {
    if (place->line < first_number_) *place = start();
  }
}

qsizetype LineStore::lines_within_budget() const {
  if (budget_lines_ <= 0) return line_count();
  // The line budget counts lines with their line end, the line being written
  // after them comes on top; the character budget counts the whole text. Only
  // the lines that go are looked at, so this costs what the removal costs.
  qsizetype keep = std::min<qsizetype>(line_count(), budget_lines_ + 1);
  qsizetype characters = characters_;
  qsizetype first = 0;
  const auto length = [&](qsizetype index) { return line(index).size() + (goes_on(first_number_ + index) ? 0 : 1); };
  for (; first < line_count() - keep; ++first) characters -= length(first);
  for (; characters > budget_characters_ && keep > 1; ++first, --keep) characters -= length(first);
  return keep;
}

Place LineStore::insert(Place at, QStringView text) {
  at = clamped(at);
  // Text after a "\r" that ended an append parts it from a "\n" to come.
  if (at == end()) pending_cr_ = false;
  _forget_starts_after(at.line);
  std::vector<QString> parts;
  for (qsizetype start = 0;;) {
    const auto [end, next] = _line_end(text, start);
    parts.push_back(text.sliced(start, end - start).toString());
    if (next < 0) break;
    start = next;
  }
  const qint64 added = static_cast<qint64>(parts.size()) - 1;
  Line& line = _at(at.line);
  const QString rest = line.text.sliced(at.column);
  const bool goes_on_after = line.goes_on;
  line.text.truncate(at.column);
  line.text.append(parts.front());
  for (const QString& part : parts) characters_ += part.size() + 1;
  characters_ -= 1;
  Place end{at.line + added, added > 0 ? parts.back().size() : line.text.size()};
  if (added > 0) {
    line.goes_on = false;
    const auto after = lines_.begin() + static_cast<std::ptrdiff_t>(at.line - first_number_ + 1);
    std::vector<Line> new_lines;
    for (size_t i = 1; i < parts.size(); ++i) new_lines.push_back(Line{std::move(parts[i]), false});
    lines_.insert(after, std::make_move_iterator(new_lines.begin()), std::make_move_iterator(new_lines.end()));
  }
  _at(end.line).text.append(rest);
  _at(end.line).goes_on = goes_on_after;
  // Places after the insertion move with their text.
  for (Place* place : kept_) {
    if (place->line == at.line && place->column > at.column) {
      *place = {end.line, place->column - at.column + end.column};
    } else if (place->line > at.line) {
      place->line += added;
    }
  }
  // Text the user brings in keeps to the limit that appends keep to: a line
  // without end would make each key cost its whole layout.
  for (qint64 number = end.line; number >= at.line; --number) _cut_long_line(number, {&end});
  return end;
}

void LineStore::remove(Place from, Place to) {
  from = clamped(from);
  to = clamped(to);
  if (to < from) std::swap(from, to);
  if (from == to) return;
  if (to == end()) pending_cr_ = false;  // the "\r" that ended an append may be gone
  _forget_starts_after(from.line);
  Line& first = _at(from.line);
  if (from.line == to.line) {
    first.text.remove(from.column, to.column - from.column);
    characters_ -= to.column - from.column;
  } else {
    qsizetype removed = first.text.size() - from.column + to.column;
    for (qint64 number = from.line; number < to.line; ++number) {
      if (number > from.line) removed += line_at(number).size();
      if (!goes_on(number)) ++removed;
    }
    first.text.truncate(from.column);
    first.text.append(QStringView(line_at(to.line)).sliced(to.column));
    first.goes_on = goes_on(to.line);
    const auto begin = lines_.begin() + static_cast<std::ptrdiff_t>(from.line - first_number_ + 1);
    lines_.erase(begin, begin + static_cast<std::ptrdiff_t>(to.line - from.line));
    characters_ -= removed;
  }
  const qint64 lines_gone = to.line - from.line;
  for (Place* place : kept_) {
    if (*place > from && *place <= to) {
      *place = from;
    } else if (place->line == to.line && *place > to) {
      *place = {from.line, from.column + place->column - to.column};
    } else if (place->line > to.line) {
      place->line -= lines_gone;
    }
  }
  _cut_long_line(from.line, {});
}

// Where to cut the text between `at` and `limit_at`: at limit_at unless that
// falls inside a grapheme cluster, then before the cluster, or after it when
// the cluster starts at `at` (a limit below one cluster takes it whole).
qsizetype LineStore::_cut_before(const QString& text, qsizetype at, qsizetype limit_at) const {
  const qsizetype from = std::max(at, limit_at - CLUSTER_REACH);
  const qsizetype to = std::min(text.size(), limit_at + CLUSTER_REACH);
  QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, QStringView(text).sliced(from, to - from).toString());
  clusters.setPosition(limit_at - from);
  if (clusters.isAtBoundary()) return limit_at;
  const qsizetype before = clusters.toPreviousBoundary();
  if (before > 0 || (before == 0 && from > at)) return from + before;
  clusters.setPosition(limit_at - from);
  const qsizetype after = clusters.toNextBoundary();
  return after < 0 ? to : from + after;
}

void LineStore::_cut_long_line(qint64 number, std::initializer_list<Place*> places) {
  if (line_limit_ <= 0 || line_at(number).size() <= line_limit_) return;
  _forget_starts_after(number);
  Line whole = std::move(_at(number));
  std::vector<Line> pieces;
  qsizetype at = 0;
  while (whole.text.size() - at > line_limit_) {
    const qsizetype cut = _cut_before(whole.text, at, at + line_limit_);
    if (cut >= whole.text.size()) break;
    pieces.push_back(Line{whole.text.sliced(at, cut - at), true});
    at = cut;
  }
  pieces.push_back(Line{whole.text.sliced(at), whole.goes_on});
  const qint64 added = static_cast<qint64>(pieces.size()) - 1;
  const auto move = [&](Place* place) {
    if (place->line > number) {
      place->line += added;
    } else if (place->line == number) {
      for (size_t i = 0; i + 1 < pieces.size() && place->column > pieces[i].text.size(); ++i) {
        place->column -= pieces[i].text.size();
        ++place->line;
      }
    }
  };
  for (Place* place : places) move(place);
  for (Place* place : kept_) move(place);
  _at(number) = std::move(pieces.front());
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(number - first_number_) + 1,
                std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
}

Place LineStore::clamped(Place place) const {
  if (place.line < first_number_) return start();
  if (place.line > last_number()) return end();
  place.column = std::clamp<qsizetype>(place.column, 0, line_at(place.line).size());
  return place;
}

std::pair<qint64, qint64> LineStore::whole_line(qint64 number) const {
  qint64 first = number;
  while (first > first_number_ && goes_on(first - 1)) --first;
  qint64 last = number;
  while (last < last_number() && goes_on(last)) ++last;
  return {first, last};
}

QString LineStore::text_between(Place from, Place to) const {
  from = clamped(from);
  to = clamped(to);
  if (to <= from) return {};
  if (from.line == to.line) return line_at(from.line).mid(from.column, to.column - from.column);
  QString text = line_at(from.line).mid(from.column);
  for (qint64 number = from.line + 1; number <= to.line; ++number) {
    if (!goes_on(number - 1)) text.append(u'\n');
    if (number < to.line)
      text.append(line_at(number));
    else
      text.append(QStringView(line_at(number)).first(to.column));
  }
  return text;
}

// ----- offsets ---------------------------------------------------------------

qint64 LineStore::_line_start(qint64 number) const {
  if (starts_.empty()) starts_.push_back(dropped_);
  for (qint64 known = first_number_ + static_cast<qint64>(starts_.size()) - 1; known < number; ++known) {
    starts_.push_back(starts_.back() + line_at(known).size() + (goes_on(known) ? 0 : 1));
  }
  return starts_[static_cast<size_t>(number - first_number_)];
}

qint64 LineStore::offset_of(Place place) const {
  place = clamped(place);
  return _line_start(place.line) + place.column;
}

Place LineStore::place_at(qint64 offset) const {
  offset = std::clamp<qint64>(offset, dropped_, dropped_ + characters_);
  _line_start(last_number());
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
  const qint64 number = first_number_ + (after - starts_.begin()) - 1;
  return clamped({number, static_cast<qsizetype>(offset - *(after - 1))});
}

void LineStore::_forget_starts_after(qint64 number) {
  const qint64 keep = std::max<qint64>(number - first_number_ + 1, 0);
  if (keep < static_cast<qint64>(starts_.size())) starts_.resize(static_cast<size_t>(keep));
}
