#pragma once
// Lines and places of a log pane counted from its oldest kept line, as the
// tests write them; the pane itself numbers lines from the first it ever held.
#include <QString>
#include <utility>

#include "ui/pane/log_pane.h"

inline const QString& pane_line(const LogPane& pane, qsizetype index) { return pane.store().line(index); }
inline const QString& pane_line(const LogPane* pane, qsizetype index) { return pane->store().line(index); }

inline Place pane_place(const LogPane& pane, qsizetype line, qsizetype column) {
  return {pane.store().first_number() + line, column};
}

inline void set_cursor(LogPane& pane, qsizetype line, qsizetype column) {
  pane.set_cursor(pane_place(pane, line, column));
}
inline void set_cursor(LogPane* pane, qsizetype line, qsizetype column) { set_cursor(*pane, line, column); }

// The cursor's line (from the oldest kept) and column.
inline std::pair<qsizetype, qsizetype> cursor_at(const LogPane& pane) {
  return {static_cast<qsizetype>(pane.model().cursor().line - pane.store().first_number()), pane.model().cursor().column};
}
inline qsizetype cursor_line(const LogPane& pane) { return cursor_at(pane).first; }
inline qsizetype cursor_line(const LogPane* pane) { return cursor_at(*pane).first; }
