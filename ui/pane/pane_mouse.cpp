// The log pane's mouse (clicks by characters, words and lines, the scroll
// while selecting past an edge, dragging the selection out), drops, the
// context menu, focus and timers, and an input method's composing text.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QStyleHints>
#include <algorithm>

#include "ui/pane/log_pane.h"

namespace {

// How often the view moves on, a row each time, while the mouse selects past
// an edge. The stock text area starts at 100 ms and goes faster the farther
// the pointer is; this one keeps one pace.
constexpr int AUTOSCROLL_MS = 50;

}  // namespace

// ----- the mouse, dragging and dropping -----------------------------------------

void LogPane::mousePressEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
    // Taken before the click moves the caret: the pane gives up its own
    // primary selection once nothing is selected.
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
    _move_cursor(place_at_point(at), false);
    if (!text.isEmpty()) paste(cursor(), cursor(), text);
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  const bool extend = event->modifiers() & Qt::ShiftModifier;
  // A press soon after a double click, where it was, is a triple click.
  const bool triple = double_clicked_ &&
                      event->timestamp() - double_click_time_ <
                          static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval()) &&
                      (at - double_click_point_).manhattanLength() < QApplication::startDragDistance();
  double_clicked_ = false;
  const Place place = place_at_point(at);
  if (triple) {
    drag_unit_ = Unit::line;
    drag_origin_ = _unit_around(place, Unit::line);
    _select(drag_origin_.first, drag_origin_.second);
  } else if (!extend && has_selection() && text_.selection_start() <= place && place < text_.selection_end()) {
    may_drag_out_ = true;
    press_point_ = at;
  } else {
    drag_unit_ = Unit::character;
    _move_cursor(place, extend);
  }
}

void LogPane::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const QPointF at = event->position();
  if (may_drag_out_) {
    if ((at - press_point_).manhattanLength() >= QApplication::startDragDistance()) {
      may_drag_out_ = false;
      _start_drag();
    }
    return;
  }
  if (drag_unit_ == Unit::none) return;
  drag_point_ = at;
  // Past the top or the bottom, the view goes on moving while the button is held.
  if (at.y() < 0 || at.y() >= viewport()->height()) {
    if (!autoscroll_.isActive()) autoscroll_.start(AUTOSCROLL_MS, this);
  } else {
    autoscroll_.stop();
  }
  _extend_drag_to(at);
}

void LogPane::_extend_drag_to(QPointF point) {
  const Place place = place_at_point(point);
  if (drag_unit_ == Unit::character) {
    _move_cursor(place, true);
  } else {
    const auto [from, to] = _unit_around(place, drag_unit_);
    if (place < drag_origin_.first)
      _select(drag_origin_.second, from);
    else
      _select(drag_origin_.first, std::max(to, drag_origin_.second));
  }
}

void LogPane::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  autoscroll_.stop();
  drag_unit_ = Unit::none;
  if (may_drag_out_) {
    // A click inside the selection that dragged nothing: the cursor goes there.
    may_drag_out_ = false;
    _move_cursor(place_at_point(press_point_), false);
  }
}

void LogPane::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  may_drag_out_ = false;
  drag_unit_ = Unit::word;
  drag_origin_ = _unit_around(place_at_point(event->position()), Unit::word);
  _select(drag_origin_.first, drag_origin_.second);
  double_clicked_ = true;
  double_click_time_ = event->timestamp();
  double_click_point_ = event->position();
}

void LogPane::_start_drag() {
  auto* drag = new QDrag(this);
  drag->setMimeData(offer_selection());
  dropped_here_ = false;
  QPointer<LogPane> self(this);
  const Qt::DropAction done = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
  // Moved out of the pane: the text goes from here. A move within the pane
  // was done by the drop.
  if (self && done == Qt::MoveAction && !dropped_here_) _remove_selection();
}

// Text goes in; the pane's own selection moves unless Ctrl copies it.
void LogPane::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void LogPane::dragMoveEvent(QDragMoveEvent* event) {
  if (!event->mimeData()->hasText()) return;
  if (event->source() == this && !(event->modifiers() & Qt::ControlModifier))
    event->setDropAction(Qt::MoveAction);
  else
    event->setDropAction(Qt::CopyAction);
  event->accept();
}

void LogPane::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasText()) return;
  const QString text = event->mimeData()->text();
  const Place place = place_at_point(event->position());
  const bool move = event->source() == this && !(event->modifiers() & Qt::ControlModifier);
  event->setDropAction(move ? Qt::MoveAction : Qt::CopyAction);
  event->accept();
  dropped_here_ = event->source() == this;
  // The caret ends after what came in, nothing selected, as in the stock
  // text area.
  if (move) {
    // Onto itself: nothing moves. Elsewhere: one step to undo.
    text_.move_text(text_.selection_start(), text_.selection_end(), place);
  } else {
    paste(place, place, text);
  }
  _select(cursor(), cursor());
}

// ----- the context menu ----------------------------------------------------------

void LogPane::contextMenuEvent(QContextMenuEvent* event) {
  // Shown without a nested event loop, so that the window may close under it.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName("logPaneMenu");
  const bool selection = has_selection();
  // Labelled with their shortcuts, as the stock text area's menu is.
  auto add = [&](const QString& label, QKeySequence::StandardKey key, bool enabled, auto work) {
    const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
    QAction* action = menu->addAction(shortcut.isEmpty() ? label : label + u'\t' + shortcut);
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, work);
  };
  // The stock text area's own labels, so Qt's translations name them in the
  // user's language.
  const auto stock = [](const char* label) { return QCoreApplication::translate("QWidgetTextControl", label); };
  add(stock("&Undo"), QKeySequence::Undo, text_.can_undo(), [this] { undo(); });
  add(stock("&Redo"), QKeySequence::Redo, text_.can_redo(), [this] { redo(); });
  menu->addSeparator();
  add(stock("Cu&t"), QKeySequence::Cut, selection, [this] {
    _copy_to(QClipboard::Clipboard);
    _remove_selection();
  });
  add(stock("&Copy"), QKeySequence::Copy, selection, [this] { _copy_to(QClipboard::Clipboard); });
  add(stock("&Paste"), QKeySequence::Paste, !QGuiApplication::clipboard()->text().isEmpty(),
      [this] { _paste_from(QClipboard::Clipboard); });
  add(stock("Delete"), QKeySequence::UnknownKey, selection, [this] { _remove_selection(); });
  menu->addSeparator();
  add(stock("Select All"), QKeySequence::SelectAll, true, [this] { select_all(); });
  add(tr("&Find…"), QKeySequence::Find, true, [this] { open_find(); });
  menu->popup(event->globalPos());
}

// ----- focus, timers and the input method ---------------------------------------

void LogPane::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  _restart_blink();
  viewport()->update();
}

void LogPane::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  blink_.stop();
  cursor_shown_ = false;
  viewport()->update();
}

void LogPane::timerEvent(QTimerEvent* event) {
  if (event->timerId() == blink_.timerId()) {
    cursor_shown_ = !cursor_shown_;
    viewport()->update();
  } else if (event->timerId() == autoscroll_.timerId()) {
    _scroll_rows(drag_point_.y() < 0 ? -1 : 1);
    _extend_drag_to(drag_point_);
  } else {
    QAbstractScrollArea::timerEvent(event);
  }
}

void LogPane::inputMethodEvent(QInputMethodEvent* event) {
  // The committed text replaces the selection, or the range the input method
  // names around the cursor.
  if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
    if (has_selection() || (event->replacementStart() == 0 && event->replacementLength() == 0)) {
      text_.replace_selection(event->commitString());
    } else {
      // A range around the caret: the caret stays by the text it was at, as
      // a text cursor of the stock text area does.
      const qint64 caret = store().offset_of(cursor());
      const qint64 start = caret + event->replacementStart();
      const qint64 end = start + event->replacementLength();
      text_.replace(store().place_at(start), store().place_at(end), event->commitString());
      if (caret > end || caret < start) {
        const Place kept = store().place_at(caret < start ? caret : caret - (end - start) + event->commitString().size());
        _select(kept, kept);
      }
    }
  }
  preedit_ = event->preeditString();
  preedit_cursor_ = 0;
  preedit_formats_.clear();
  for (const QInputMethodEvent::Attribute& attribute : event->attributes()) {
    if (attribute.type == QInputMethodEvent::Cursor) {
      preedit_cursor_ = attribute.start;
    } else if (attribute.type == QInputMethodEvent::TextFormat) {
      QTextCharFormat format = qvariant_cast<QTextFormat>(attribute.value).toCharFormat();
      if (format.isValid()) {
        preedit_formats_.append({static_cast<int>(cursor().column) + attribute.start, attribute.length, format});
      }
    }
  }
  // Composing text shows underlined, whether or not the input method says how.
  if (!preedit_.isEmpty() && preedit_formats_.isEmpty()) {
    QTextCharFormat underlined;
    underlined.setFontUnderline(true);
    preedit_formats_.append({static_cast<int>(cursor().column), static_cast<int>(preedit_.size()), underlined});
  }
  layouts_.remove(cursor().line);
  viewport()->update();
  event->accept();
}

QVariant LogPane::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImFont:
      return font();
    case Qt::ImHints:
      return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImCursorPosition:
      return static_cast<int>(cursor().column);
    case Qt::ImAnchorPosition:
      return static_cast<int>(anchor().line == cursor().line ? anchor().column : cursor().column);
    case Qt::ImSurroundingText:
      return store().line_at(cursor().line);
    case Qt::ImCurrentSelection:
      return anchor().line == cursor().line ? selected_text() : QString();
    case Qt::ImCursorRectangle: {
      const QRectF box = character_box(cursor());
      if (box.isEmpty()) return QRect();
      return QRect(viewport()->mapTo(this, box.topLeft().toPoint()), QSize(1, line_height_));
    }
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}
