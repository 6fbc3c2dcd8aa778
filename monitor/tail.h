#pragma once
// The debug-log follower: the follower button starts a background worker that
// polls the node's debug log and hands each new piece of text to the UI
// thread, which appends it to the log pane with its local time stamp.
#include <string>

class LogPane;
class QPushButton;

// The follower button's handler: stops a run when one is current, else
// starts one. toggle_tail, start_tail, stop_tail and detect_debug_log run on
// the UI thread.
void toggle_tail(LogPane* log_widget, QPushButton* toggle_button);
void start_tail(LogPane* log_widget, QPushButton* toggle_button);
// Waits up to 10 checks of Pause::tail_stop_check for the worker to end.
void stop_tail(LogPane* log_widget, QPushButton* toggle_button);
// The first of the candidate places of "debug.log" that exists, else the first.
std::string detect_debug_log();
bool tailing_active();
// The path chosen at the latest start; it stays after a stop.
std::string TAIL_FILE_PATH();
