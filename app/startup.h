#pragma once
// The start-up sequence: node set-up, readiness probe, window, event loop.
#include <optional>
#include <string>

#include "rpc/rpc.h"

// Up to five "getblockcount" tries, 2 s apart; the height, or nothing when no
// try got a height (an integer not below 0) or a signal asked the tool to end. A failure raised by a
// call passes through, except the node's warm-up answer (code -28), which
// counts as a failed try.
std::optional<ojson> readiness_probe();

// What an ending signal does, on the UI thread: every open dialog is closed
// as if cancelled (a prompt gives nothing, a message box is dismissed, the
// chooser closes), and dialogs shown later close at once; then the window
// closes as its close request does. Before the window exists, the start-up's
// dialog closes and the sequence, at its next step, sees the signal and ends.
void close_on_end_signal();

// The whole life of the tool on the main thread; gives the exit status.
// A QApplication must exist.
int run_startup_sequence();

// Why no window can be shown, or nothing when one can: the platform Qt will
// use needs a display server that accepts a connection.
std::optional<std::string> display_problem();

// The program itself: checks the display, makes the QApplication (from the
// program name alone: the tool takes no arguments, and Qt's own options must
// change nothing), routes the ending signals, runs the sequence. Gives the
// exit status.
int tool_main(int argc, char** argv);
