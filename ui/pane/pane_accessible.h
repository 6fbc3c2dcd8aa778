#pragma once
// What a screen reader gets of the log pane: an accessible interface made
// from the pane's public places and the store's offsets, and the events that
// tell of the pane's changes. The events cost only a check of
// QAccessible::isActive() while no screen reader listens.
#include <QString>

class LogPane;

// Makes LogPane's accessible interface known to Qt (once per process).
void install_pane_accessible();
// At `offset` (from the store's origin), `removed` went and `inserted` came.
void tell_change(LogPane* pane, qint64 offset, const QString& removed, const QString& inserted);
// Tells of the cursor and the selection, if they moved since last told.
void tell_cursor(LogPane* pane);
