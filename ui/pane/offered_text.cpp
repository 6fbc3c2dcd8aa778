#include "ui/pane/offered_text.h"

#include <QVariant>

namespace {

const QString TEXT_PLAIN = QStringLiteral("text/plain");

}  // namespace

QStringList OfferedText::formats() const { return {TEXT_PLAIN}; }

bool OfferedText::hasFormat(const QString& mime_type) const { return mime_type == TEXT_PLAIN; }

// QMimeData turns the text into the bytes a program asks for (UTF-8 for
// "text/plain" as bytes); the X11 platform asks for "text/plain" for every
// text target it offers.
QVariant OfferedText::retrieveData(const QString& mime_type, QMetaType) const {
  if (mime_type != TEXT_PLAIN) return {};
  if (!made_) made_ = make_ ? make_() : QString();
  return *made_;
}
