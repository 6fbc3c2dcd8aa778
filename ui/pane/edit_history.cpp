#include "ui/pane/edit_history.h"

#include <algorithm>

namespace {

// Steps kept; the oldest go first.
constexpr size_t STEPS_KEPT = 1000;

bool _ends_a_line(const QString& text) { return text.contains(u'\n'); }

}  // namespace

void EditHistory::record(Edit edit) {
  undone_.clear();
  if (open_ && !done_.empty() && edit.removed.isEmpty() && !_ends_a_line(edit.inserted)) {
    Edit& last = done_.back();
    if (last.offset + last.inserted.size() == edit.offset && !_ends_a_line(last.inserted)) {
      last.inserted.append(edit.inserted);
      return;
    }
  }
  open_ = edit.removed.isEmpty() && !_ends_a_line(edit.inserted);
  done_.push_back(std::move(edit));
  if (done_.size() > STEPS_KEPT) done_.pop_front();
}

std::optional<EditHistory::Edit> EditHistory::_move_last(std::deque<Edit>& from, std::deque<Edit>& to) {
  open_ = false;
  if (from.empty()) return std::nullopt;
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
  if (last_done != done_.rend()) done_.erase(done_.begin(), last_done.base());
  if (std::any_of(undone_.begin(), undone_.end(), reaches_before)) undone_.clear();
}
