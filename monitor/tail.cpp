#include "monitor/tail.h"

void toggle_tail(QPlainTextEdit*, QPushButton*) {}
void start_tail(QPlainTextEdit*, QPushButton*) {}
void stop_tail(QPlainTextEdit*, QPushButton*) {}
std::string detect_debug_log() { return {}; }
bool tailing_active() { return false; }
std::string TAIL_FILE_PATH() { return {}; }
