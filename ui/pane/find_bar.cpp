#include "ui/pane/find_bar.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "ui/pane/log_pane.h"

namespace {

// A slice of the search ends once it has run this long, well within a frame.
constexpr qint64 SLICE_NS = 4'000'000;
// Lines looked at between two looks at the clock.
constexpr qsizetype LINES_BETWEEN_CLOCK_CHECKS = 256;

// The case counts only when the text sought has a capital letter.
Qt::CaseSensitivity _case_for(const QString& needle) {
  const bool any_capital = std::any_of(needle.begin(), needle.end(), [](QChar c) { return c.isUpper(); });
  return any_capital ? Qt::CaseSensitive : Qt::CaseInsensitive;
}

}  // namespace

FindBar::FindBar(LogPane* pane) : QFrame(pane), pane_(pane), field_(new QLineEdit(this)) {
  setObjectName("findBar");
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  field_->setObjectName("findField");
  field_->setClearButtonEnabled(true);
  field_->installEventFilter(this);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  auto* label = new QLabel(tr("Find:"), this);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(field_);
  layout->addWidget(label);
  layout->addWidget(field_, 1);
  connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    pane_->set_highlight(text, _case_for(text));
    field_->setStyleSheet({});
  });
  hide();
}

void FindBar::place() {
  const int height = sizeHint().height();
  const int bar = pane_->verticalScrollBar()->isVisible() ? pane_->verticalScrollBar()->width() : 0;
  const QRect inside = pane_->contentsRect();
  setGeometry(inside.left(), inside.bottom() + 1 - height, inside.width() - bar, height);
}

void FindBar::open() {
  if (isHidden()) {
    show();
    place();
    emit height_changed(height());
  }
  raise();
  field_->setFocus(Qt::ShortcutFocusReason);
  field_->selectAll();
}

void FindBar::_close() {
  lines_left_ = 0;
  hide();
  emit height_changed(0);
  pane_->set_highlight({}, Qt::CaseInsensitive);
  pane_->setFocus(Qt::OtherFocusReason);
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool back = key->modifiers() & Qt::ShiftModifier;
    if (key->key() == Qt::Key_Escape) {
      _close();
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_F3) {
      go(back ? -1 : 1);
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void FindBar::go(int direction) {
  needle_ = field_->text();
  if (needle_.isEmpty()) {
    open();
    return;
  }
  case_ = _case_for(needle_);
  pane_->set_highlight(needle_, case_);
  direction_ = direction;
  from_ = direction > 0 ? std::max(pane_->anchor(), pane_->cursor()) : std::min(pane_->anchor(), pane_->cursor());
  line_ = from_.line;
  first_line_ = true;
  // Round the whole text once, the first line twice (its part before the start).
  lines_left_ = pane_->store().line_count() + 1;
  _slice();
}

bool FindBar::_match_on(qint64 number, qsizetype from, qsizetype to, Place& start, Place& end) const {
  const LineStore& store = pane_->store();
  // A match may reach back over a cut of a long line into the piece before.
  QString text = store.line_at(number);
  qsizetype overlap = 0;
  if (number > store.first_number() && store.goes_on(number - 1) && !first_line_) {
    const QString& before = store.line_at(number - 1);
    overlap = std::min(before.size(), needle_.size() - 1);
    text.prepend(QStringView(before).last(overlap));
  }
  if (from > 0) from += overlap;  // from the line's start, a match may start in the piece before
  to = std::min(to + overlap, text.size());
  qsizetype at = -1;
  if (direction_ > 0) {
    at = text.indexOf(needle_, from, case_);
    if (at >= to) at = -1;
  } else if (to > from) {
    at = text.lastIndexOf(needle_, to - 1, case_);
    if (at < from) at = -1;
  }
  if (at < 0) return false;
  start = at < overlap ? Place{number - 1, store.line_at(number - 1).size() - overlap + at} : Place{number, at - overlap};
  end = {number, at + needle_.size() - overlap};
  return true;
}

void FindBar::_slice() {
  QElapsedTimer clock;
  clock.start();
  const LineStore& store = pane_->store();
  for (qsizetype looked = 0; lines_left_ > 0; ++looked, --lines_left_) {
    if (looked > 0 && (looked >= SLICE_LINES ||
                       (looked % LINES_BETWEEN_CLOCK_CHECKS == 0 && clock.nsecsElapsed() >= SLICE_NS))) {
      QTimer::singleShot(0, this, [this] {
        if (lines_left_ > 0) _slice();
      });
      return;
    }
    // Old lines may have gone, and new ones come, since the last slice.
    line_ = std::clamp(line_, store.first_number(), store.last_number());
    const qsizetype size = store.line_at(line_).size();
    qsizetype from = 0;
    qsizetype to = size + 1;
    if (first_line_) {
      // The first look at the starting line: after (or before) the start.
      (direction_ > 0 ? from : to) = std::min(from_.column, size);
    } else if (line_ == from_.line && lines_left_ == 1) {
      // Round again: the rest of the starting line.
      (direction_ > 0 ? to : from) = std::min(from_.column, size);
    }
    Place start, end;
    const bool found = _match_on(line_, from, to, start, end);
    first_line_ = false;
    if (found) {
      lines_left_ = 0;
      pane_->set_selection(start, end);
      return;
    }
    line_ += direction_;
    if (line_ > store.last_number()) line_ = store.first_number();
    if (line_ < store.first_number()) line_ = store.last_number();
  }
  // Nothing found: the field says so by its colour.
  field_->setStyleSheet("QLineEdit { background: #5a1e1e; color: #ffffff; }");
}
