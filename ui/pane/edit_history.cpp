/*
 * Keeps the user's edits in two lists, one to undo and one to redo. Recording an edit empties the
 * redo list, then either lengthens the newest step or adds one; undo and redo move the newest step
 * across and hand back a copy for the caller to apply. Both lists share one running character
 * total, which has to match their contents because trimming relies on it.
 */
#include "ui/pane/edit_history.h"

#include <algorithm>

namespace {

// Steps kept; the oldest go first.
constexpr size_t STEPS_KEPT = 1000;

bool _ends_a_line(const QString& text) { return text.contains(u'\n'); }

qsizetype _size(const EditHistory::Edit& edit) { return edit.removed.size() + edit.inserted.size(); }

}  // namespace

void EditHistory::set_limit(qsizetype characters) {
  limit_ = std::max<qsizetype>(characters, 0);
  _trim();
}

void EditHistory::record(Edit edit) {
  undone_.clear();
  // The redo steps just dropped were still part of the total.
  _count_held();
  if (open_ && !done_.empty() && edit.removed.isEmpty() && !_ends_a_line(edit.inserted)) {
    Edit& last = done_.back();
    // The offsets must meet exactly: after "ab" inserted at 5, only an insert at 7 joins the step.
    if (last.offset + last.inserted.size() == edit.offset && !_ends_a_line(last.inserted)) {
      last.inserted.append(edit.inserted);
      held_ += edit.inserted.size();
      _trim();
      return;
    }
  }
  open_ = edit.removed.isEmpty() && !_ends_a_line(edit.inserted);
  held_ += _size(edit);
  done_.push_back(std::move(edit));
  if (done_.size() > STEPS_KEPT) {
    held_ -= _size(done_.front());
    done_.pop_front();
  }
  _trim();
}

bool EditHistory::extend(qint64 offset, const QString& inserted) {
  if (done_.empty()) return false;
  Edit& last = done_.back();
  if (last.offset + last.inserted.size() != offset) return false;
  last.inserted.append(inserted);
  held_ += inserted.size();
  _trim();
  return !done_.empty();
}

std::optional<EditHistory::Edit> EditHistory::_move_last(std::deque<Edit>& from, std::deque<Edit>& to) {
  open_ = false;
  if (from.empty()) return std::nullopt;
  // The step only changes lists, so the total stays as it is.
  to.push_back(std::move(from.back()));
  from.pop_back();
  return to.back();
}

std::optional<EditHistory::Edit> EditHistory::undo() { return _move_last(done_, undone_); }

std::optional<EditHistory::Edit> EditHistory::redo() { return _move_last(undone_, done_); }

void EditHistory::forget_before(qint64 origin) {
  const auto reaches_before = [origin](const Edit& edit) { return edit.offset < origin; };
  // The newest edit that reaches before the origin, and everything older: the
  // edits after it were made on text that still holds them.
  const auto last_done = std::find_if(done_.rbegin(), done_.rend(), reaches_before);
  bool forgot = false;
  if (last_done != done_.rend()) {
    // base() points one past the edit found, so the erase takes that edit too: with offsets 50,
    // 10, 60 and origin 20, only 60 stays.
    done_.erase(done_.begin(), last_done.base());
    forgot = true;
  }
  // Redo steps build on one another, so a single one that reaches before the origin takes them
  // all.
  if (std::any_of(undone_.begin(), undone_.end(), reaches_before)) {
    undone_.clear();
    forgot = true;
  }
  if (forgot) _count_held();
}

void EditHistory::forget_all() {
  done_.clear();
  undone_.clear();
  open_ = false;
  held_ = 0;
}

// What can be redone goes first (the step farthest from now first), then
// the oldest steps that can be undone.
void EditHistory::_trim() {
  if (limit_ <= 0) return;
  while (held_ > limit_ && !undone_.empty()) {
    held_ -= _size(undone_.front());
    undone_.pop_front();
  }
  while (held_ > limit_ && !done_.empty()) {
    held_ -= _size(done_.front());
    done_.pop_front();
  }
  // With no step left, there is nothing for further typing to continue.
  if (done_.empty()) open_ = false;
}

void EditHistory::_count_held() {
  held_ = 0;
  for (const Edit& edit : done_) held_ += _size(edit);
  for (const Edit& edit : undone_) held_ += _size(edit);
}
