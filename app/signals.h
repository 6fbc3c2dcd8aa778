#pragma once
// SIGINT, SIGTERM and SIGHUP end the tool the way the window's close request
// does. The handlers only note the signal and write a byte into a pipe; a
// watcher thread reads it, cuts the start-up's pauses short (sleep_unless_ended)
// and passes it on to the event loop, which runs the close on the UI thread.
// SIGPIPE is ignored: a console line nobody reads is lost, nothing more.
#include <functional>

// First thing in the process, before anything is launched.
void install_signal_handlers();
// Once the QApplication exists: on_signal runs on the UI thread, from the
// event loop (also a modal dialog's), once per signal noted.
void watch_signals(std::function<void()> on_signal);
// Whether an ending signal has come.
bool end_signal_received();
// The orderly end is running: from now on SIGINT (a second Ctrl+C) ends the
// process at once, SIGTERM and SIGHUP change nothing, and the window's close
// requests are ignored.
void note_shutdown_started();
bool shutdown_noted();
// A window opened afresh ends in its own orderly way (one per process; tests
// open many).
void forget_shutdown();
