#pragma once
// The UI thread's work queue and the log pane's appends. Posting and appending
// may be done from any thread; pieces run on the UI thread in the order they
// were posted, never inside the call that posts them.

#include <functional>
#include <string>

class LogPane;

// The pane starts a new line of its own where a line would pass this many
// characters (UTF-16 units; a surrogate pair is never cut). The pane lays out
// each line in view as a whole, so a line without end (a log that never writes
// a newline) would otherwise make every repaint ever slower. Lines this short
// or shorter are shown unchanged.
inline constexpr long PANE_LINE_LIMIT = 4096;

// How many of its latest lines a pane keeps. Past this, each append removes
// as many of the oldest lines as it adds, so the pane's memory stays bounded
// however long a debug log is followed.
inline constexpr long PANE_KEEP_LINES = 500'000;
// How much of its latest text a pane keeps, in characters (UTF-16 units, line
// ends counted once each; 128 MiB as the pane holds it). Lines of up to about
// 130 characters, as debug logs write them, fill PANE_KEEP_LINES first; long
// lines are bounded by this, so the pane's memory stays bounded whatever the
// lines' length. Whole lines go, oldest first; the line being written stays.
inline constexpr long PANE_KEEP_CHARACTERS = 64L << 20;

// Sets how many lines and characters the panes keep (PANE_KEEP_LINES and
// PANE_KEEP_CHARACTERS unless set). UI thread.
void set_pane_budget(long lines, long characters = PANE_KEEP_CHARACTERS);
long pane_budget();

// Must be called once on the UI thread, after the QApplication exists.
void install_ui_dispatcher();
bool on_ui_thread();

void post_to_ui(std::function<void()> work);

// Appends the text unchanged at the end of the pane (but for the breaks of
// PANE_LINE_LIMIT and the removal of lines past the budget), then scrolls to
// the end. On the UI thread the text lands at
// once, unless a piece is being shown over several turns: it then goes right
// after that piece, ahead of everything queued behind it.
void append_log(LogPane* log_widget, std::string text);
// The plain append: the view stays where it is.
void append_log_no_scroll(LogPane* log_widget, std::string text);
// Queues an append_log whose text make_text gives on the UI thread when the
// piece runs, so that a time stamp in it is the moment it is shown. Always
// queued, also from the UI thread. A failure in make_text drops the piece.
// The pane is guarded, so a worker may go on posting after the window is
// gone (the pieces are then dropped); make the guard on the UI thread.
void post_append_log(LogPane* log_widget, std::function<std::string()> make_text);

// Runs work on the UI thread and waits until it has run; runs it directly when
// already there. Used by workers for dialogs shown on their behalf.
void run_on_ui_and_wait(const std::function<void()>& work);
