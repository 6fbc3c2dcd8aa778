/*
 * Builds the find field and turns what the user does in it into signals, doing no searching
 * itself. An event filter on the line edit sees each key press first: Escape hides the bar, while
 * the search keys run through go(), which emits search. LogPane answers through show_found, which
 * colours the field.
 */
#include "ui/pane/find_bar.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>

FindBar::FindBar(QWidget* parent) : QFrame(parent), field_(new QLineEdit(this)) {
  setObjectName("findBar");
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  field_->setObjectName("findField");
  field_->setClearButtonEnabled(true);
  field_->setAccessibleName("Buscar en el registro");
  // The clear button Qt adds is named for a screen reader like the rest.
  for (QAction* action : field_->actions()) {
    if (action->objectName() == "_q_qlineeditclearaction") action->setText("Borrar la búsqueda");
  }
  for (QToolButton* button : field_->findChildren<QToolButton*>()) button->setAccessibleName("Borrar la búsqueda");
  field_->installEventFilter(this);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  auto* label = new QLabel(tr("Find:"), this);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(field_);
  layout->addWidget(label);
  layout->addWidget(field_, 1);
  connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    show_found(true);
    emit text_changed(text);
  });
  hide();
}

Qt::CaseSensitivity FindBar::case_for(const QString& needle) {
  // "Error" gives a case-sensitive search; "error", "404" and an empty needle give an insensitive
  // one.
  const bool any_capital = std::any_of(needle.begin(), needle.end(), [](QChar c) { return c.isUpper(); });
  return any_capital ? Qt::CaseSensitive : Qt::CaseInsensitive;
}

QString FindBar::text() const { return field_->text(); }

void FindBar::open() {
  show();
  raise();
  field_->setFocus(Qt::ShortcutFocusReason);
  // With the old text selected, the next character typed replaces it.
  field_->selectAll();
}

void FindBar::go(int direction) {
  if (field_->text().isEmpty()) {
    open();
    return;
  }
  emit search(field_->text(), direction);
}

void FindBar::show_found(bool found) {
  // An empty style sheet takes the colours off again, back to the field's usual look.
  field_->setStyleSheet(found ? QString() : QStringLiteral("QLineEdit { background: #5a1e1e; color: #ffffff; }"));
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool back = key->modifiers() & Qt::ShiftModifier;
    if (key->key() == Qt::Key_Escape) {
      // Hide before emitting closed: LogPane::_close_find calls _place_find, which gives the
      // viewport its bottom margin back only if the bar is already hidden.
      hide();
      emit closed();
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_F3) {
      go(back ? -1 : 1);
      // Returning true keeps the key from the line edit, so its own returnPressed does not fire.
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}
