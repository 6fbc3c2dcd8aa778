#pragma once
// Undo and redo of the user's own edits in the log pane. Edits are kept as
// offsets from the store's origin (LineStore::offset_of), which the tool's
// appends at the end and the drop of old lines leave as they are: undoing an
// edit never touches the text appended since, and an edit inside lines that
// have since been dropped leaves the history.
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

  // A new edit ends what could be redone. Typing goes in as one edit while
  // each key continues the text the previous one inserted.
  void record(Edit edit);
  // The edit to undo (apply it backwards) or to redo, if any.
  std::optional<Edit> undo();
  std::optional<Edit> redo();
  // Forgets the edits that reach before `origin`, and every one older.
  void forget_before(qint64 origin);
  // The next edit starts a step of its own, even if it continues the last.
  void close_step() { open_ = false; }

  bool can_undo() const { return !done_.empty(); }
  bool can_redo() const { return !undone_.empty(); }

 private:
  // Takes the newest edit of one list onto the other, and gives it.
  std::optional<Edit> _move_last(std::deque<Edit>& from, std::deque<Edit>& to);

  std::deque<Edit> done_;
  std::deque<Edit> undone_;
  bool open_ = false;
};
