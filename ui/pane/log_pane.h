#pragma once
// The log pane: the view of a PaneText (the lines, the user's undo history,
// the cursor and the selection, the search), as a text area is the view of
// its document. The pane lays out only the lines in view, so appending at the
// end and dropping the oldest lines cost only what they add or drop; it
// scrolls, paints, and turns keys, clicks and drops into the model's calls.
// The user can select, copy, drag, type, delete, undo his own edits and find
// text anywhere in it; the tool's appends are never undone. Screen readers
// reach it through pane_accessible.cpp, which hears the model's changes and
// asks this class only where text is on the screen (PaneGeometry).
#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QTextLayout>
#include <map>
#include <memory>

#include "ui/pane/pane_accessible.h"
#include "ui/pane/pane_text.h"

class FindBar;
class QMimeData;

class LogPane : public QAbstractScrollArea, public PaneGeometry {
  Q_OBJECT

 public:
  explicit LogPane(QWidget* parent = nullptr);
  ~LogPane() override;
  // Whether the pane exists: from its construction to its destruction. UI thread.
  static bool exists(const LogPane* pane);

  // The line limit and the budgets the pane keeps to (LineStore): those of
  // pane_limits.h unless set.
  void set_line_limit(qsizetype limit) { text_.set_line_limit(limit); }
  void set_budget(qsizetype lines, qsizetype characters) { text_.set_budget(lines, characters); }

  // Appends the text after the last character and drops the oldest lines past
  // the budgets. With `scroll`, the view then shows the end (unless the find
  // field is open: it stays on the match found); without, it stays where it
  // is, also when it showed the end.
  void append_text(QStringView text, bool scroll = false);
  void scroll_to_end();
  void drop_oldest_lines(qsizetype keep);

  // The text, the cursor, the selection and the history, as the model has them.
  const PaneText& model() const { return text_; }
  const LineStore& store() const override { return text_.store(); }
  QWidget* text_area() const override { return viewport(); }

  // Moves the caret and the anchor as the keys and the mouse do: the view
  // shows the caret.
  void set_selection(Place anchor, Place cursor) override;
  void set_cursor(Place place) { set_selection(place, place); }
  void select_all();
  // Replaces the text between the places as the user's own edit (undoable).
  void replace(Place from, Place to, QStringView text) override { text_.replace(from, to, text); }
  // The same for a text the user brings in (a paste, a drop): a long one goes
  // in over several turns of the event loop, one slice a turn, the pane
  // showing a busy pointer meanwhile.
  void paste(Place from, Place to, const QString& text) { text_.paste(from, to, text); }
  // The selection as text for other programs (the primary selection, a drag
  // out), made from the selection as it is when one of them asks for it.
  QMimeData* offer_selection() const;
  void undo() { text_.undo(); }
  void redo() { text_.redo(); }
  // Shows the find field along the pane's bottom edge, inside the pane.
  void open_find();

  // Whether the view shows the end of the text.
  bool at_end() const { return at_end_; }
  void ensure_visible(Place place) override;
  // The place under a point of the viewport.
  Place place_at_point(QPointF point, QTextLine::CursorPosition mode = QTextLine::CursorBetweenCharacters) const override;
  // The box of the character at `place` in viewport coordinates, while its
  // row is in view; empty otherwise.
  QRectF character_box(Place place) const override;
  // The visual row that holds `place`: its first and its end place.
  std::pair<Place, Place> row_around(Place place) const override;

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
  Place cursor() const { return text_.cursor(); }
  Place anchor() const { return text_.anchor(); }
  bool has_selection() const { return text_.has_selection(); }
  QString selected_text() const { return text_.selected_text(); }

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
  // What the view does on a change of the model's text.
  void _changed(const PaneText::Change& change);
  // Where the find field goes, and the room it takes at the bottom.
  void _place_find();
  void _close_find();
  void _search_slice();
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
  // The one way keys, clicks and the find field move the caret: the model
  // ends the undo step being typed and tells its listeners (the repaint, the
  // screen reader), the input method hears of it, the view shows the caret
  // and a selection becomes the primary selection.
  void _select(Place anchor, Place cursor, bool keep_goal = false);
  void _move_cursor(Place to, bool extend_selection, bool keep_goal = false);
  void _page(int direction, bool extend_selection);
  void _selection_changed();
  void _restart_blink();
  void _copy_to(int mode) const;
  void _paste_from(int mode);
  void _insert_typed(QStringView text);
  // While an insert goes in over several turns: the next slice is queued
  // and the pointer shows the pane busy.
  void _keep_inserting();
  // The pane gives up the primary selection it offered.
  void _release_selection();
  void _remove_selection();
  void _edited();
  void _extend_drag_to(QPointF point);
  void _start_drag();

  PaneText text_;

  Row top_;
  int line_height_ = 0;
  bool syncing_bar_ = false;
  // Whether the view showed the end when it last changed: a resize or a new
  // font keeps a view that followed the end at the end.
  bool at_end_ = true;
  int wheel_rest_ = 0;
  // Lines laid out lately, by number, at most LAYOUTS_KEPT (then cleared). An
  // append forgets the last line's, a drop the dropped lines'; an edit of the
  // user's, a new width or a new font clears them all.
  mutable QHash<qint64, Layout> layouts_;
  // Rows past the first of the lines laid out at this width, by number: the
  // scroll bar counts rows, so that its slider moves through a wrapped line.
  // Kept per line and summed per block of lines, so that the rows above a
  // place are counted in the blocks above it and the lines of its own block.
  mutable std::map<qint64, int> extra_rows_;
  mutable std::map<qint64, qint64> block_extra_rows_;
  mutable bool laying_out_pieces_ = false;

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

  bool slice_queued_ = false;
  bool busy_ = false;
  bool offer_queued_ = false;
  QPointer<QMimeData> offered_;

  FindBar* find_ = nullptr;
  // While the find field is open, the tool's appends leave the view on what
  // was found; whether it showed the end when the field opened, or an append
  // would have scrolled since: closing the field then goes to the end.
  bool follow_after_find_ = false;
};
