#pragma once
// What a log pane keeps to unless told otherwise.

// The pane cuts a line into pieces of at most this many characters (UTF-16
// units; a grapheme cluster is never cut). The pane lays out each line in view
// as a whole, so a line without end (a log that never writes a newline) would
// otherwise make every repaint ever slower. The cuts are soft: the text, a
// copy and a search see the line as written.
inline constexpr long PANE_LINE_LIMIT = 4096;

// How many of its latest lines a pane keeps. Past this, each append removes
// as many of the oldest lines as it adds, so the pane's memory stays bounded
// however long a debug log is followed.
inline constexpr long PANE_KEEP_LINES = 500'000;
// How much of its latest text a pane keeps, in characters (UTF-16 units, line
// ends counted once each; 128 MiB as the pane holds it). Lines of up to about
// 130 characters, as debug logs write them, fill PANE_KEEP_LINES first; long
// lines are bounded by this, so the pane's memory stays bounded whatever the
// lines' length. Whole lines go, oldest first; the line being written stays.
inline constexpr long PANE_KEEP_CHARACTERS = 64L << 20;

// How much text the undo history of the user's edits holds in all, in
// characters (what its steps removed and inserted; 64 MiB as held). Past
// this the oldest steps go first, and an edit larger than the whole of it is
// not kept: undo never holds more than half what the pane itself may.
inline constexpr long PANE_UNDO_CHARACTERS = 32L << 20;

// A paste, a drop or an undo that brings in more than this many characters
// goes in over several turns of the event loop, this much a turn, so the
// window answers input while it goes in.
inline constexpr long PANE_INSERT_SLICE = 256L << 10;
