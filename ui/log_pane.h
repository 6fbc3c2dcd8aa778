#pragma once
// The log pane: an editable text area that holds its text as a list of lines.
// Appending at the end and dropping the oldest lines cost only what they add
// or drop, whatever the pane already holds, and only the lines in view are
// laid out. The user can select, copy, type and delete text anywhere in it.
#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QHash>
#include <QString>
#include <QStringView>
#include <QTextLayout>
#include <deque>
#include <initializer_list>
#include <memory>

class LogPane : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit LogPane(QWidget* parent = nullptr);
  ~LogPane() override;

  // Appends the text after the last character. "\n", "\r\n", "\r", U+2028,
  // U+2029 end a line; a "\r" that ends one append and a "\n" that starts the
  // next make one line end. A line that would pass line_limit characters
  // (UTF-16 units; a surrogate pair is never cut) goes on in a new line. The
  // view stays where it is.
  void append_text(QStringView text);
  // Shows the end of the text.
  void scroll_to_end();
  // Removes the oldest lines until at most `keep` remain (at least one). The
  // view stays on the text it showed, at the end if it was there.
  void drop_oldest_lines(qsizetype keep);
  void set_line_limit(qsizetype limit) { line_limit_ = limit; }

  // Lines as the pane holds them; the last one has no line end after it (it
  // is empty when the text ends with one).
  qsizetype line_count() const { return static_cast<qsizetype>(lines_.size()); }
  const QString& line(qsizetype index) const { return lines_[static_cast<size_t>(index)]; }
  // The lines joined by "\n".
  QString text() const;
  // The text's length in UTF-16 units, line ends counted once each.
  qsizetype character_count() const { return characters_; }

  // The text cursor, as a line (counted as line() counts) and a column.
  qsizetype cursor_line() const;
  qsizetype cursor_column() const { return cursor_.column; }
  void set_cursor(qsizetype line, qsizetype column);
  QString selected_text() const;
  void select_all();
  // Whether the view shows the end of the text.
  bool at_end() const { return at_end_; }

  // Height of one line of text, and the blank kept around the text.
  int line_height() const { return line_height_; }
  static constexpr int TEXT_MARGIN = 4;

 signals:
  // After any change to the text: appends, removals, the user's edits.
  void text_changed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void changeEvent(QEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  // Tab is typed into the text, as in other text editors; Ctrl+Tab and
  // Ctrl+Shift+Tab move the focus on.
  bool focusNextPrevChild(bool) override { return false; }
  void wheelEvent(QWheelEvent* event) override;

 private:
  // A place in the text. Lines are numbered from the first line the pane ever
  // held, so that places survive the removal of older lines.
  struct Pos {
    qint64 line = 0;
    qsizetype column = 0;
    friend bool operator==(const Pos&, const Pos&) = default;
    friend auto operator<=>(const Pos&, const Pos&) = default;
  };
  // A line laid out at the viewport's width: `rows` rows of line_height_.
  struct Layout {
    std::shared_ptr<QTextLayout> layout;
    int rows = 1;
  };

  const QString& _line_at(qint64 number) const { return lines_[static_cast<size_t>(number - first_number_)]; }
  qint64 _last_number() const { return first_number_ + line_count() - 1; }
  Layout _layout(qint64 number) const;
  void _forget_layouts() const;
  int _wrap_width() const;
  int _rows_in_view() const;

  // The view: the line at the top and how many of its rows lie above the
  // viewport. The scroll bar counts lines.
  Pos _end_top() const;
  Pos _clamped(Pos pos) const;
  void _set_top(Pos top);
  void _sync_scroll_bar();
  void _moved_rows(Pos& pos, qint64 rows) const;

  Pos _hit(QPoint point) const;
  Pos _start() const { return {first_number_, 0}; }
  Pos _end() const { return {_last_number(), lines_.back().size()}; }
  bool _has_selection() const { return anchor_ != cursor_; }
  QString _text_between(Pos from, Pos to) const;

  // The user's edits.
  void _insert_at_cursor(QStringView text);
  void _remove_between(Pos from, Pos to);
  void _remove_selection();
  void _edited();
  void _move_cursor(Pos to, bool extend_selection, bool keep_goal = false);
  void _ensure_cursor_visible();
  void _copy_to(int mode) const;
  void _paste_from(int mode);
  Pos _step(Pos from, int direction, QTextLayout::CursorMode mode) const;
  Pos _char_step(Pos from, int direction) const { return _step(from, direction, QTextLayout::SkipCharacters); }
  Pos _word_step(Pos from, int direction) const { return _step(from, direction, QTextLayout::SkipWords); }
  Pos _row_step(Pos from, int rows) const;
  Pos _row_edge(Pos from, bool end) const;
  void _select_word_at(Pos pos);
  void _restart_blink();

  void _append_segment(QStringView segment);
  // Breaks the line at the limit; places on it, or below it, move with their
  // text.
  void _break_long_line(qint64 number, std::initializer_list<Pos*> places);
  void _scroll_rows(int rows);

  std::deque<QString> lines_{QString()};
  qint64 first_number_ = 0;
  qsizetype characters_ = 0;
  qsizetype line_limit_ = 0;  // 0: no limit
  bool pending_cr_ = false;

  Pos top_;
  int line_height_ = 0;
  bool syncing_bar_ = false;
  // Whether the view showed the end when it last changed: a resize or a new
  // font keeps a view that followed the end at the end.
  bool at_end_ = true;
  int wheel_rest_ = 0;
  // Lines laid out lately, by number. Cleared whenever the text before a line
  // or the width changes.
  mutable QHash<qint64, Layout> layouts_;

  Pos cursor_;
  Pos anchor_;
  qreal goal_x_ = -1;
  bool selecting_ = false;
  bool cursor_shown_ = false;
  QBasicTimer blink_;
};
