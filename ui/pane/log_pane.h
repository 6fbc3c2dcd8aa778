#pragma once
// The log pane: an editable text area over a LineStore. Only the lines in view
// are laid out, so appending at the end and dropping the oldest lines cost
// only what they add or drop. The user can select, copy, drag, type, delete,
// undo his own edits and find text anywhere in it; the tool's appends are
// never undone. Screen readers reach it through pane_accessible.cpp, which
// uses only what this class and the store make public.
#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QHash>
#include <QString>
#include <QStringView>
#include <QTextLayout>
#include <map>
#include <memory>

#include "ui/pane/edit_history.h"
#include "ui/pane/line_store.h"

class FindBar;

class LogPane : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit LogPane(QWidget* parent = nullptr);
  ~LogPane() override;
  // Whether the pane exists: from its construction to its destruction. UI thread.
  static bool exists(const LogPane* pane);

  // The line limit and the budgets the pane keeps to (LineStore): those of
  // pane_limits.h unless set.
  void set_line_limit(qsizetype limit) { store_.set_line_limit(limit); }
  void set_budget(qsizetype lines, qsizetype characters);

  // Appends the text after the last character, drops the oldest lines past
  // the budgets, and keeps the view where it is (at the end if it was there
  // and `scroll` is set, or if the view followed the end).
  void append_text(QStringView text, bool scroll = false);
  void scroll_to_end();
  void drop_oldest_lines(qsizetype keep);

  const LineStore& store() const { return store_; }
  // As the store counts them, from the oldest line kept.
  qsizetype line_count() const { return store_.line_count(); }
  const QString& line(qsizetype index) const { return store_.line(index); }
  QString text() const { return store_.text(); }
  qsizetype character_count() const { return store_.character_count(); }

  Place cursor() const { return cursor_; }
  Place anchor() const { return anchor_; }
  qsizetype cursor_line() const { return static_cast<qsizetype>(cursor_.line - store_.first_number()); }
  qsizetype cursor_column() const { return cursor_.column; }
  void set_cursor(qsizetype line, qsizetype column);
  void set_selection(Place anchor, Place cursor);
  bool has_selection() const { return anchor_ != cursor_; }
  QString selected_text() const;
  void select_all();
  // Replaces the text between the places as the user's own edit (undoable).
  void replace(Place from, Place to, QStringView text);
  void undo();
  void redo();
  // Shows the find field under the pane.
  void open_find();

  // Whether the view shows the end of the text.
  bool at_end() const { return at_end_; }
  void ensure_visible(Place place);
  // The place under a point of the viewport.
  Place place_at_point(QPointF point, QTextLine::CursorPosition mode = QTextLine::CursorBetweenCharacters) const;
  // The box of the character at `place` in viewport coordinates, while its
  // row is in view; empty otherwise.
  QRectF character_box(Place place) const;
  // The visual row that holds `place`: its first and its end place.
  std::pair<Place, Place> row_around(Place place) const;
  // Text found and shown highlighted, as the find field asks.
  void set_highlight(const QString& needle, Qt::CaseSensitivity sensitivity);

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
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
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
  // A visual row: a line and a row of its layout at the viewport's width.
  struct Row {
    qint64 line = 0;
    int row = 0;
    friend bool operator==(const Row&, const Row&) = default;
    friend auto operator<=>(const Row&, const Row&) = default;
  };
  struct Layout {
    std::shared_ptr<QTextLayout> layout;
    int rows = 1;
  };
  // How a mouse drag extends the selection.
  enum class Unit { none, character, word, line };

  Layout _layout(qint64 number) const;
  bool _is_cut(qint64 number) const;
  void _forget_layouts() const;
  int _wrap_width() const;
  int _rows_in_view() const;
  Row _row_of(Place place) const;
  Row _moved(Row row, qint64 rows) const;
  Row _end_top() const;
  void _set_top(Row top);
  void _sync_scroll_bar();
  // Drops the oldest lines down to `keep`, telling a screen reader.
  void _drop(qsizetype keep);
  void _scroll_rows(int rows);
  // Rows of the text above `top` (lines not laid out count one row each).
  qint64 _rows_before(Row top) const;
  void _set_extra_rows(qint64 number, int rows) const;
  Row _row_at_bar(int value) const;

  // Keys and moves (pane_input.cpp).
  Place _step(Place from, int direction, QTextLayout::CursorMode mode) const;
  Place _visual_step(Place from, int direction, QTextLayout::CursorMode mode) const;
  Place _row_step(Place from, int rows) const;
  Place _row_edge(Place from, bool end) const;
  std::pair<Place, Place> _unit_around(Place place, Unit unit) const;
  void _move_cursor(Place to, bool extend_selection, bool keep_goal = false);
  void _page(int direction, bool extend_selection);
  void _selection_changed();
  void _restart_blink();
  void _copy_to(int mode) const;
  void _paste_from(int mode);
  void _insert_typed(QStringView text);
  void _remove_selection();
  void _edited();
  void _extend_drag_to(QPointF point);
  void _start_drag();
  void _apply(const EditHistory::Edit& edit, bool backwards);

  LineStore store_;
  EditHistory history_;

  Row top_;
  int line_height_ = 0;
  bool syncing_bar_ = false;
  // Whether the view showed the end when it last changed: a resize or a new
  // font keeps a view that followed the end at the end.
  bool at_end_ = true;
  int wheel_rest_ = 0;
  // Lines laid out lately, by number. Cleared whenever the text before a line
  // or the width changes.
  mutable QHash<qint64, Layout> layouts_;
  // Rows past the first of the lines laid out at this width, by number: the
  // scroll bar counts rows, so that its slider moves through a wrapped line.
  // Kept per line and summed per block of lines, so that the rows above a
  // place are counted in the blocks above it and the lines of its own block.
  mutable std::map<qint64, int> extra_rows_;
  mutable std::map<qint64, qint64> block_extra_rows_;
  mutable bool laying_out_pieces_ = false;

  Place cursor_;
  Place anchor_;
  qreal goal_x_ = -1;
  bool cursor_shown_ = false;
  QBasicTimer blink_;

  // The mouse: what a drag selects by, and the unit it started on.
  Unit drag_unit_ = Unit::none;
  std::pair<Place, Place> drag_origin_;
  QPointF drag_point_;
  QBasicTimer autoscroll_;
  // A press inside the selection may start dragging it out.
  bool may_drag_out_ = false;
  bool dropped_here_ = false;
  QPointF press_point_;
  // A double click, for the triple click that follows it.
  bool double_clicked_ = false;
  quint64 double_click_time_ = 0;
  QPointF double_click_point_;

  // An input method's text being composed at the cursor.
  QString preedit_;
  int preedit_cursor_ = 0;
  QList<QTextLayout::FormatRange> preedit_formats_;

  QString highlight_;
  Qt::CaseSensitivity highlight_case_ = Qt::CaseInsensitive;
  FindBar* find_ = nullptr;
};
