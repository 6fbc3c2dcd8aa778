#pragma once
// The UI thread's work queue and the log pane's appends. Posting and appending
// may be done from any thread; pieces run on the UI thread in the order they
// were posted, never inside the call that posts them.

#include <functional>
#include <string>

#include "ui/pane/pane_limits.h"

class LogPane;

// Must be called once on the UI thread, after the QApplication exists.
void install_ui_dispatcher();

// Qt's own texts (the dialogs' buttons, the text areas' menus) in the
// language of `locale` where Qt has a translation for it; the toolkit's
// English otherwise. Gives the translator installed, or nothing.
class QTranslator;
class QLocale;
QTranslator* install_qt_translations();
QTranslator* install_qt_translations(const QLocale& locale);
bool on_ui_thread();

void post_to_ui(std::function<void()> work);

// Appends the text unchanged at the end of the pane (the pane then drops its
// oldest lines past its budget), then scrolls to the end. On the UI thread
// the text lands at once, unless a piece is being shown over several turns: it then goes right
// after that piece, ahead of everything queued behind it.
void append_log(LogPane* log_widget, std::string text);
// The plain append: the view stays where it is.
void append_log_no_scroll(LogPane* log_widget, std::string text);
// Queues an append_log whose text make_text gives on the UI thread when the
// piece runs, so that a time stamp in it is the moment it is shown. Always
// queued, also from the UI thread. A failure in make_text drops the piece.
// A worker may go on posting after the window is gone: pieces for a pane that
// no longer exists are dropped.
void post_append_log(LogPane* log_widget, std::function<std::string()> make_text);

// Runs work on the UI thread and waits until it has run; runs it directly when
// already there. Used by workers for dialogs shown on their behalf.
void run_on_ui_and_wait(const std::function<void()>& work);
