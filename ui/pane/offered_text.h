#pragma once
// Text offered to other programs (the X11 primary selection, a drag) that is
// made only when one of them asks for it, and then once: offering a selection
// of any size costs nothing until it is pasted. Qt asks a QMimeData for its
// data through retrieveData(), so the text need not exist before.
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class OfferedText : public QMimeData {
 public:
  explicit OfferedText(std::function<QString()> make) : make_(std::move(make)) {}

  QStringList formats() const override;
  bool hasFormat(const QString& mime_type) const override;

 protected:
  QVariant retrieveData(const QString& mime_type, QMetaType type) const override;

 private:
  std::function<QString()> make_;
  mutable std::optional<QString> made_;
};
