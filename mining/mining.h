#pragma once
// The mining loop and its Start and Stop controls.
class QPlainTextEdit;
class QPushButton;

void start_mining(QPlainTextEdit* log_widget, QPushButton* button_start, QPushButton* button_stop);
void stop_mining(QPlainTextEdit* log_widget, QPushButton* button_start, QPushButton* button_stop);

bool mining_active();
// The shutdown ends the current run through the flag alone.
void clear_mining_active();
