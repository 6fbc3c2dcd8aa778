#pragma once
// The mining loop and its Start and Stop controls.
#include <cstdint>

class LogPane;
class QPushButton;

// Start Mining and Stop Mining; UI thread only. Either button may be null.
void start_mining(LogPane* log_widget, QPushButton* button_start, QPushButton* button_stop);
void stop_mining(LogPane* log_widget, QPushButton* button_start, QPushButton* button_stop);

// The body of one run's worker thread: it goes on only while `run` is the
// current run. Writes to the pane only through append_log.
void mine_loop(LogPane* log_widget, std::uint64_t run);

bool mining_active();
// The shutdown ends the current run through the flag alone.
void clear_mining_active();
