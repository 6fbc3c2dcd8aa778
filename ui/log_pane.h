#pragma once
// The log pane: an editable text area that holds its text as a list of lines.
// Appending at the end and dropping the oldest lines cost only what they add
// or drop, whatever the pane already holds, and only the lines in view are
// laid out. The user can select, copy, type and delete text anywhere in it.
// Screen readers get its text, cursor and selection through an accessible
// interface of its own, and hear of its changes (log_pane_accessible.cpp).
#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QHash>
#include <QString>
#include <QStringView>
#include <QTextLayout>
#include <deque>
#include <initializer_list>
#include <memory>

class LogPaneAccessible;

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
  friend class LogPaneAccessible;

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

  Pos _hit(QPoint point, QTextLine::CursorPosition mode = QTextLine::CursorBetweenCharacters) const;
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
  void _ensure_cursor_visible() { _ensure_visible(cursor_); }
  void _ensure_visible(Pos pos);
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

  // Offsets into text() (UTF-16 units, a line end counting one), for
  // assistive technology.
  qsizetype _line_start(qint64 number) const;
  qsizetype _offset(Pos pos) const { return _line_start(pos.line) + pos.column; }
  Pos _pos_at(qsizetype offset) const;
  void _forget_line_starts_after(qint64 number);
  // What assistive technology hears of the changes, only while it listens
  // (QAccessible::isActive()): then an append costs a copy of the text it
  // adds, and a removal of old lines a copy of the text it drops; otherwise
  // each costs that one check. An edit of the lines from `first` to `last`
  // starting at `column` of the first is taken before the edit and told after.
  struct _Edit {
    bool told = false;
    qint64 first = 0;
    qint64 last = 0;
    qsizetype column = 0;
    qsizetype start = 0;
    qsizetype lines = 0;
    QString before;
  };
  _Edit _edit_begins(qint64 first, qint64 last, qsizetype column) const;
  void _edit_ended(const _Edit& edit);
  void _tell_appended(qint64 last_before, qsizetype length_before, qsizetype count_before);
  void _tell_cursor();
  static void _install_accessible_factory();

  std::deque<QString> lines_{QString()};
  qint64 first_number_ = 0;
  qsizetype characters_ = 0;
  // Where the lines start, from the first line on, as far as an offset was
  // last asked for; the offsets count from a fixed origin, so that the front
  // entry is where the first line starts. Filled only when asked (by a screen
  // reader), it costs nothing otherwise. An append leaves the kept starts as
  // they are (it only lengthens the last line and adds lines after it), a
  // removal of old lines takes their starts off the front (what they drop),
  // and an edit forgets the starts after its line (what the lines after it
  // hold). A question then adds the starts it lacks, one line each: the lines
  // added since the last question, or those after an edit. An offset is found
  // from a line in O(1) and a line from an offset by binary search.
  mutable std::deque<qsizetype> line_starts_;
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
  // The cursor and the anchor as assistive technology last heard of them.
  qsizetype told_cursor_ = -1;
  qsizetype told_anchor_ = -1;
};
