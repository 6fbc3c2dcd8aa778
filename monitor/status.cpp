#include "monitor/status.h"

void get_info(QPlainTextEdit*) {}
std::string format_balance(double) { return {}; }
