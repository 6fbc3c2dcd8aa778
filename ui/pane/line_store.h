#pragma once
// The log pane's text, without a widget: a list of lines that grows at its end
// and loses its oldest lines past a budget, and that the user may edit
// anywhere. Appending and dropping cost only what they add or drop, whatever
// the store already holds.
//
// Lines are numbered from the first line the store ever held, so a place
// (line number, column) stays valid while older lines go. Offsets count UTF-16
// units from a fixed origin (the first character the store ever held): they
// too survive the removal of older lines and the appends after them.
//
// A line longer than the line limit is cut into pieces for speed (the view lays
// out a line as a whole). The cuts are soft: a piece that goes on in the next
// one has no line end in the text, so text(), offsets and the character count
// see the line as it was written. A cut never splits a grapheme cluster.
#include <QString>
#include <QStringView>
#include <compare>
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

struct Place {
  qint64 line = 0;
  qsizetype column = 0;
  friend bool operator==(const Place&, const Place&) = default;
  friend auto operator<=>(const Place&, const Place&) = default;
};

class LineStore {
 public:
  // Appends the text after the last character. "\n", "\r\n", "\r", U+2028 and
  // U+2029 end a line; a "\r" that ends one append and a "\n" that starts the
  // next make one line end, unless an edit at the end came between them.
  // Places kept by keep_place move with their text where a cut moves it onto
  // a new line.
  void append(QStringView text);
  // Inserts text at `at`, line ends and all, and gives the place after it.
  Place insert(Place at, QStringView text);
  void remove(Place from, Place to);
  // Removes the oldest lines until at most `keep` remain (at least one).
  void drop_oldest(qsizetype keep);
  // How many of the latest lines fit the budgets.
  qsizetype lines_within_budget() const;

  // 0: no limit.
  void set_line_limit(qsizetype limit) { line_limit_ = limit; }
  qsizetype line_limit() const { return line_limit_; }
  // How many lines (each with its line end; the line being written after
  // them comes on top) and how many characters the store keeps.
  void set_budget(qsizetype lines, qsizetype characters);
  // 0: none.
  qsizetype budget_lines() const { return budget_lines_; }
  qsizetype budget_characters() const { return budget_characters_; }

  // Places kept at their text through cuts, drops and edits (the cursor, the
  // selection's anchor). A place on a dropped line goes to the start.
  void keep_place(Place* place) { kept_.push_back(place); }
  void forget_place(Place* place) { std::erase(kept_, place); }

  qsizetype line_count() const { return static_cast<qsizetype>(lines_.size()); }
  qint64 first_number() const { return first_number_; }
  qint64 last_number() const { return first_number_ + line_count() - 1; }
  const QString& line_at(qint64 number) const { return _at(number).text; }
  // Whether the line goes on in the next one (a soft cut, no line end).
  bool goes_on(qint64 number) const { return _at(number).goes_on; }
  // The line, counted from the oldest line kept.
  const QString& line(qsizetype index) const { return line_at(first_number_ + index); }

  Place start() const { return {first_number_, 0}; }
  Place end() const { return {last_number(), lines_.back().text.size()}; }
  Place clamped(Place place) const;
  // The whole line `number` belongs to, across soft cuts: its first and last piece.
  std::pair<qint64, qint64> whole_line(qint64 number) const;

  QString text() const { return text_between(start(), end()); }
  QString text_between(Place from, Place to) const;
  // UTF-16 units, a line end counting one and a soft cut none.
  qsizetype character_count() const { return characters_; }

  qint64 origin() const { return dropped_; }
  qint64 offset_of(Place place) const;
  Place place_at(qint64 offset) const;

 private:
  struct Line {
    QString text;
    bool goes_on = false;
  };
  Line& _at(qint64 number) { return lines_[static_cast<size_t>(number - first_number_)]; }
  const Line& _at(qint64 number) const { return lines_[static_cast<size_t>(number - first_number_)]; }
  qsizetype _cut_before(const QString& text, qsizetype at, qsizetype limit_at) const;
  // Cuts the line at the limit; places on it, or below it, move with their text.
  void _cut_long_line(qint64 number, std::initializer_list<Place*> places);
  void _forget_starts_after(qint64 number);
  qint64 _line_start(qint64 number) const;

  std::deque<Line> lines_{Line{}};
  qint64 first_number_ = 0;
  qsizetype characters_ = 0;
  qint64 dropped_ = 0;  // characters of the lines dropped so far
  qsizetype line_limit_ = 0;
  qsizetype budget_lines_ = 0;       // 0: none
  qsizetype budget_characters_ = 0;  // 0: none
  bool pending_cr_ = false;
  std::vector<Place*> kept_;
  // Where the lines start (offsets from the origin), from the first line on,
  // as far as an offset was last asked for. Filled only when asked (by a
  // screen reader, an edit, a search), it costs nothing otherwise: an append
  // leaves the kept starts as they are, a drop takes its lines' starts off the
  // front, an edit forgets the starts after its line. A question adds the
  // starts it lacks, one line each.
  mutable std::deque<qint64> starts_;
};
