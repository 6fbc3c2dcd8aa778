#pragma once
// The log pane's find field: hidden until asked for (Ctrl+F, the context
// menu), shown at the pane's bottom edge inside the pane, so the window's
// layout stays as it is. Enter and F3 go to the next match, Shift+Enter and
// Shift+F3 to the previous one, Escape closes it and gives the focus back.
// The case counts only when the text sought has a capital letter. The search
// runs over the whole kept text in slices, one slice a turn of the event loop,
// so the window never waits on it for more than a frame.
#include <QFrame>
#include <QString>

#include "ui/pane/line_store.h"

class LogPane;
class QLineEdit;

class FindBar : public QFrame {
  Q_OBJECT

 public:
  explicit FindBar(LogPane* pane);

  void open();
  // Goes to the next (1) or previous (-1) match from the selection.
  void go(int direction);
  // Puts the bar along the pane's bottom edge.
  void place();
  // Whether a search is under way (more slices to come).
  bool searching() const { return lines_left_ > 0; }
  // Lines looked at per slice, at most: the slice also ends when its time is up.
  static constexpr qsizetype SLICE_LINES = 20'000;

 signals:
  // Its height while shown, 0 when hidden: the pane keeps that much of its
  // bottom clear.
  void height_changed(int height);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _close();
  void _slice();
  // The first (or last, going back) match on line `number` that starts within
  // [from, to) of it, as places; false if none.
  bool _match_on(qint64 number, qsizetype from, qsizetype to, Place& start, Place& end) const;

  LogPane* pane_;
  QLineEdit* field_;
  QString needle_;
  Qt::CaseSensitivity case_ = Qt::CaseInsensitive;
  int direction_ = 1;
  // The search under way: the line it looks at next, where on its first line
  // it starts, and how many lines are left before it has been round the text.
  qint64 line_ = 0;
  Place from_;
  qint64 lines_left_ = 0;
  bool first_line_ = true;
};
