#pragma once
// Undo and redo of the user's own edits in the log pane. Edits are kept as
// offsets from the store's origin (LineStore::offset_of), which the tool's
// appends at the end and the drop of old lines leave as they are: undoing an
// edit never touches the text appended since, and an edit inside lines that
// have since been dropped leaves the history.
//
// The history holds at most a bounded number of characters in all (what its
// steps removed and inserted): past it, the oldest steps go first, and a step
// larger than the whole bound is not kept at all (with every step before it,
// which only applies to the text as that step left it).
#include <QString>
#include <deque>
#include <optional>

class EditHistory {
 public:
  // At `offset`, `removed` was replaced by `inserted`.
  struct Edit {
    qint64 offset = 0;
    QString removed;
    QString inserted;
  };

  // The most characters the history holds (0: no bound).
  void set_limit(qsizetype characters);
  // Whether a step of this many characters, removed and inserted, can be kept.
  bool fits(qsizetype characters) const { return limit_ <= 0 || characters <= limit_; }

  // A new edit ends what could be redone. Typing goes in as one edit while
  // each key continues the text the previous one inserted.
  void record(Edit edit);
  // More text inserted right after the newest step's own, as part of it (an
  // insert that goes in over several turns). False, and nothing kept, when
  // the newest step is not the one it continues (it was forgotten).
  bool extend(qint64 offset, const QString& inserted);
  // The edit to undo (apply it backwards) or to redo, if any.
  std::optional<Edit> undo();
  std::optional<Edit> redo();
  // Forgets the edits that reach before `origin`, and every one older.
  void forget_before(qint64 origin);
  // Forgets every step: an edit that cannot be kept came after them.
  void forget_all();
  // The next edit starts a step of its own, even if it continues the last.
  void close_step() { open_ = false; }

  bool can_undo() const { return !done_.empty(); }
  bool can_redo() const { return !undone_.empty(); }
  // The characters the steps hold, removed and inserted.
  qsizetype held() const { return held_; }

 private:
  // Takes the newest edit of one list onto the other, and gives it.
  std::optional<Edit> _move_last(std::deque<Edit>& from, std::deque<Edit>& to);
  // Forgets the oldest steps until the history is within its bound.
  void _trim();
  void _count_held();

  std::deque<Edit> done_;
  std::deque<Edit> undone_;
  bool open_ = false;
  qsizetype limit_ = 0;
  qsizetype held_ = 0;
};
