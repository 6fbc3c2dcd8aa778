#pragma once
// Console progress lines: UTF-8, one whole line per call, flushed at once so
// they appear in order and without delay.
#include <string>
#include <string_view>

void console_line(std::string_view text);   // standard output
void console_error(std::string_view text);  // standard error

// Outside text (from the node, a file, the environment) as it may go into a
// console line: what would move the cursor, clear the screen, set the
// terminal's title or start a line of its own is shown escaped instead, so
// the text never drives the terminal nor fakes a line of ours. Control
// characters but tab (C0, DEL) and bytes that are not UTF-8 become "\xNN";
// C1 controls and the line and paragraph separators become "\uNNNN".
// Everything else, tab and backslash included, is kept as it is.
std::string console_escape(std::string_view text);
