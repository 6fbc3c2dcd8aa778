#pragma once
// The debug-log follower.
#include <string>

class QPlainTextEdit;
class QPushButton;

void toggle_tail(QPlainTextEdit* log_widget, QPushButton* toggle_button);
void start_tail(QPlainTextEdit* log_widget, QPushButton* toggle_button);
void stop_tail(QPlainTextEdit* log_widget, QPushButton* toggle_button);
std::string detect_debug_log();
bool tailing_active();
std::string TAIL_FILE_PATH();
