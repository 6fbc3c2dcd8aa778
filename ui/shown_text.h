#pragma once
// Outside text (from the node, a file, the user) cut to what a widget can show
// without holding the window: a text of megabytes costs a label, a list row or
// a line of the pane seconds to lay out. Only a bounded prefix of the text is
// ever decoded, so a text of any size costs the same.
#include <string>

// The text unchanged up to `limit` characters (code points), else its first
// `limit` characters at most, cut where a grapheme cluster ends (an emoji with
// its modifiers, a letter with its accents), then "…".
std::string bounded_text(const std::string& text, long limit);

// The same, with the direction-changing and invisible characters shown escaped
// first (escape_invisible), as dialogs and lists show names: a name that holds
// them must neither look like another nor turn the tool's own words around it.
std::string shown_text(const std::string& text, long limit);
