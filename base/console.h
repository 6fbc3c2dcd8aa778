#pragma once
// Console progress lines: UTF-8, one whole line per call, flushed at once so
// they appear in order and without delay.
#include <string_view>

void console_line(std::string_view text);   // standard output
void console_error(std::string_view text);  // standard error
