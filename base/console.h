#pragma once
// Console progress lines: UTF-8, one whole line per call, written at once so
// they appear in order and without delay.
//
// A call never waits for the terminal. A line the terminal does not take at
// once (stopped with Ctrl+S, a pager that stopped reading) waits in a bounded
// queue, which a writer thread of the console's own hands over as the
// terminal takes it; lines past the bound are dropped, and one line then says
// how many. A closed terminal or a pager that quit loses its lines, as before.
#include <cstddef>
#include <string>
#include <string_view>

void console_line(std::string_view text);   // standard output
void console_error(std::string_view text);  // standard error

// The bound of each stream's queue.
inline constexpr size_t CONSOLE_QUEUE_LINES = 1'000;
inline constexpr size_t CONSOLE_QUEUE_BYTES = 1 << 20;

// For the end of the process: waits until every waiting line is written, at
// most for Pause::console_drain. True when none is left waiting.
bool drain_console();

// Outside text (from the node, a file, the environment) as it may go into a
// console line: what would move the cursor, clear the screen, set the
// terminal's title or start a line of its own is shown escaped instead, so
// the text never drives the terminal nor fakes a line of ours. Control
// characters but tab (C0, DEL) and bytes that are not UTF-8 become "\xNN";
// C1 controls, the line and paragraph separators, the zero-width joiners
// (U+200C, U+200D) and the characters escape_invisible escapes become
// "\uNNNN". Everything else, tab and backslash included, is kept as it is.
std::string console_escape(std::string_view text);

// Outside text as it may go into a dialog or a list: the characters that
// change the direction of the text around them or show nothing at all (the
// bidirectional embeddings, overrides, isolates and marks, U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069; U+200B, U+2060, U+FEFF) become
// "\uNNNN": the reader sees what was sent, and our words keep their order.
// The joiners U+200C, U+200D, which emoji families and Persian words need, and
// everything else (bytes that are not UTF-8 included) are kept as they are.
std::string escape_invisible(std::string_view text);
