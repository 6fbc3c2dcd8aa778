#pragma once
// What a screen reader gets of the log pane: an accessible interface over the
// pane's model (its store's offsets, the cursor and the selection) and the
// events that tell of the model's changes, with the text as stored. While no
// screen reader listens, an append or a drop costs one check of
// QAccessible::isActive() here, and the model then leaves their text out.
#include <QPointF>
#include <QRectF>
#include <QStringView>
#include <QTextLine>
#include <utility>

#include "ui/pane/line_store.h"

class PaneText;
class QWidget;

// What the interface needs of the view that shows the model: where text is on
// the screen, and the user's way to select and edit (which shows the caret).
class PaneGeometry {
 public:
  virtual const LineStore& store() const = 0;
  // The widget the text is drawn in, whose coordinates the places use.
  virtual QWidget* text_area() const = 0;
  virtual Place place_at_point(QPointF point, QTextLine::CursorPosition mode) const = 0;
  virtual QRectF character_box(Place place) const = 0;
  virtual std::pair<Place, Place> row_around(Place place) const = 0;
  virtual void ensure_visible(Place place) = 0;
  virtual void set_selection(Place anchor, Place cursor) = 0;
  virtual void replace(Place from, Place to, QStringView text) = 0;

 protected:
  ~PaneGeometry() = default;
};

// Makes the pane's accessible interface known to Qt (once per process): the
// widget `pane` (which is a PaneGeometry) shows `text`. From then on the
// model's changes and moves of its cursor are told as accessibility events of
// the widget; the cursor last told is kept with the widget, for as long as it
// lives.
void install_pane_accessible(QWidget* pane, PaneGeometry* geometry, PaneText& text);
