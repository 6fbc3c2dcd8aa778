#pragma once
// The log pane's text without a widget, as a text document and its cursor are:
// the lines (LineStore), the undo history of the user's own edits, the cursor
// and the anchor of the one selection, and the search. Every change of the
// text goes through here and is told once, after it happened, with the text as
// the store keeps it ("\r\n" and a lone "\r" stored as one line end): the view
// repaints from that, a screen reader is told that, and the undo history
// records that, so that all three agree with the store.
#include <QString>
#include <QStringView>
#include <functional>
#include <initializer_list>
#include <vector>

#include "ui/pane/edit_history.h"
#include "ui/pane/line_store.h"

class PaneText {
 public:
  // A change of the text, as stored.
  struct Change {
    enum class Kind { append, drop, edit };
    Kind kind = Kind::edit;
    // Where it happened, in UTF-16 units from the start of the text as it was
    // before the change (always for an edit), and what went and came there:
    // only given where the listeners want the text (want_text), and for the
    // edits the undo history keeps.
    qint64 position = -1;
    QString removed;
    QString inserted;
    // An append: the last line before it. A drop: the first line kept. An
    // edit: the first line it touched.
    qint64 line = 0;
  };

  PaneText();
  PaneText(const PaneText&) = delete;
  PaneText& operator=(const PaneText&) = delete;

  // Listeners hear of each change of the text, and of each move of the cursor
  // or the anchor (after an edit too), after it happened.
  void on_change(std::function<void(const Change&)> listener) { change_listeners_.push_back(std::move(listener)); }
  void on_selection(std::function<void()> listener) { selection_listeners_.push_back(std::move(listener)); }
  // Whether appends and drops are told with their text (a screen reader
  // listens); otherwise they cost only what they add and drop.
  void set_want_text(std::function<bool()> want) { want_text_ = std::move(want); }

  const LineStore& store() const { return store_; }
  void set_line_limit(qsizetype limit) { store_.set_line_limit(limit); }
  void set_budget(qsizetype lines, qsizetype characters) { store_.set_budget(lines, characters); }
  // The most characters the undo history holds (EditHistory).
  void set_history_limit(qsizetype characters) { history_.set_limit(characters); }
  const EditHistory& history() const { return history_; }
  // How many characters a paste or an undo puts in at a time (0: all at once).
  void set_insert_slice(qsizetype characters) { insert_slice_ = characters; }
  QString text() const { return store_.text(); }

  // The line that stands for the start of a text that the budgets could not
  // hold whole: such a text keeps its end, after this line.
  static const QString& cut_note();

  // ----- the tool's text: never undone ---------------------------------------
  // Appends after the last character and drops the oldest lines past the
  // budgets. A cursor (or anchor) at the very end stays at the end.
  void append(QStringView text);
  // Drops the oldest lines until at most `keep` remain (at least one).
  void drop_oldest(qsizetype keep);

  // ----- the cursor and the selection ----------------------------------------
  Place cursor() const { return cursor_; }
  Place anchor() const { return anchor_; }
  bool has_selection() const { return anchor_ != cursor_; }
  // The selection's first and last place.
  Place selection_start() const { return std::min(anchor_, cursor_); }
  Place selection_end() const { return std::max(anchor_, cursor_); }
  QString selected_text() const { return store_.text_between(selection_start(), selection_end()); }
  // Sets the anchor and the cursor (clamped to the text), and ends the undo
  // step being typed.
  void set_selection(Place anchor, Place cursor);
  void select_all() { set_selection(store_.start(), store_.end()); }

  // ----- the user's edits: undoable ------------------------------------------
  // The budgets hold for the user's edits as for the tool's appends: past
  // them, the oldest lines go. A text larger than the whole budget keeps its
  // end, after the cut note.
  //
  // Replaces the text between the places; the cursor goes after the new text.
  void replace(Place from, Place to, QStringView text);
  void replace_selection(QStringView text) { replace(anchor_, cursor_, text); }
  // The same for text the user brings in (a paste, a drop): past one slice,
  // the rest goes in over insert_slice() calls, after the first slice's
  // text, as part of the same step to undo. The model keeps `text` (shared)
  // until then.
  void paste(Place from, Place to, const QString& text);
  // Moves the text between `first` and `last` to `to` (a place outside it),
  // as one step to undo, and selects it there.
  void move_text(Place first, Place last, Place to);
  // Undo and redo put back a long text in slices too.
  void undo();
  void redo();

  // An insert under way (a paste, a drop, an undo or a redo of a long text).
  // Every edit, undo and redo puts in what is left of it first; the tool's
  // appends go after the insert's place, and the caret follows the text
  // going in unless the user moved it meanwhile.
  bool inserting() const { return inserting_.next < inserting_.text.size(); }
  // Puts in the next slice; false once nothing is left.
  bool insert_slice();
  void finish_insert() {
    while (insert_slice()) {
    }
  }
  bool can_undo() const { return history_.can_undo(); }
  bool can_redo() const { return history_.can_redo(); }

  // ----- the search ----------------------------------------------------------
  // Starts looking for `needle` from the selection forwards (direction 1) or
  // backwards (-1), round the text once. A match becomes the selection.
  void start_search(const QString& needle, Qt::CaseSensitivity sensitivity, int direction);
  enum class Search { going, found, not_found };
  // Looks at most `max_lines` lines, and stops after about `max_ns` once past
  // the first line; `going` while more is left.
  Search search_slice(qsizetype max_lines, qint64 max_ns);
  bool searching() const { return search_.lines_left > 0; }
  void stop_search() { search_.lines_left = 0; }

 private:
  // Replaces what lies at `offset` (from the store's origin) and is `length`
  // long by `text`; gives the change as stored (with its text if `with_text`)
  // and the place after the new text.
  Change _replace_at(qint64 offset, qsizetype length, QStringView text, bool with_text, Place& end);
  // replace() and paste(): `owner`, where given, holds `text` for the slices
  // after the first.
  void _edit(Place from, Place to, QStringView text, const QString* owner);
  // Puts in what is left of an insert under way; the places (given before
  // it is all in) move with the text, and one where it went on follows it.
  void _finish_insert_keeping(std::initializer_list<Place*> places);
  // Where the part of `text` starts that fits the budgets once it replaced
  // the text between the places (0: all of it).
  qsizetype _start_within_budget(QStringView text, Place from, Place to) const;
  // How much of `text` the next slice takes: up to a line end where one is
  // near, never half a surrogate pair or a "\r\n".
  qsizetype _slice_end(QStringView text) const;
  void _drop(qsizetype keep);
  void _tell(const Change& change);
  void _tell_selection();
  bool _want_text() const { return want_text_ && want_text_(); }
  void _apply(const EditHistory::Edit& edit, bool backwards);
  // The first (or last, going back) match on line `number` that starts within
  // [from, to) of it, as places; false if none.
  bool _match_on(qint64 number, qsizetype from, qsizetype to, Place& start, Place& end) const;

  LineStore store_;
  EditHistory history_;
  Place cursor_;
  Place anchor_;
  std::vector<std::function<void(const Change&)>> change_listeners_;
  std::vector<std::function<void()>> selection_listeners_;
  std::function<bool()> want_text_;
  qsizetype insert_slice_ = 0;

  // The insert under way: its whole text, how far it is in, and where the
  // rest goes (a place the store keeps); whether its slices extend the step
  // the undo history recorded for it.
  struct Inserting {
    QString text;
    qsizetype next = 0;
    Place at;
    bool record = false;
  } inserting_;
  // The places of an edit while the insert before it is finished.
  std::vector<Place*> edited_;

  // The search under way: the line it looks at next, where on its first line
  // it starts, and how many lines are left before it has been round the text.
  struct SearchState {
    QString needle;
    Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive;
    int direction = 1;
    qint64 line = 0;
    Place from;
    qint64 lines_left = 0;
    bool first_line = true;
  } search_;
};
