#include "ui/shown_text.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <string_view>

#include "base/console.h"

namespace {

QString _bounded(const std::string& text, qsizetype limit) {
  if (text.size() <= static_cast<size_t>(limit)) return QString::fromStdString(text);
  // A character takes at most four bytes; a few more show whether the cluster
  // at the cut goes on.
  const size_t prefix_bytes = std::min(text.size(), static_cast<size_t>(limit) * 4 + 64);
  const QString prefix = QString::fromUtf8(text.data(), static_cast<qsizetype>(prefix_bytes));
  qsizetype end = 0;  // where the first `limit` characters end, in UTF-16 units
  for (qsizetype count = 0; end < prefix.size() && count < limit; ++count) {
    end += prefix[end].isHighSurrogate() && end + 1 < prefix.size() && prefix[end + 1].isLowSurrogate() ? 2 : 1;
  }
  if (end == prefix.size() && prefix_bytes == text.size()) return prefix;
  QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, prefix);
  clusters.setPosition(end);
  qsizetype cut = clusters.isAtBoundary() ? end : clusters.toPreviousBoundary();
  if (cut <= 0) cut = end;  // a single cluster longer than the limit: cut between its characters
  return prefix.left(cut) + u'…';
}

}  // namespace

std::string bounded_text(const std::string& text, long limit) { return _bounded(text, limit).toStdString(); }

// Only the part that can be shown is escaped; escaping never makes a text
// shorter, so that part still holds more than `limit` characters when the
// text goes on past it.
std::string shown_text(const std::string& text, long limit) {
  const size_t reach = static_cast<size_t>(limit) * 4 + 64;
  const std::string escaped = escape_invisible(std::string_view(text).substr(0, reach));
  return escaped.size() <= static_cast<size_t>(limit) ? escaped : _bounded(escaped, limit).toStdString();
}
