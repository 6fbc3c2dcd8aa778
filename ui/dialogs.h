#pragma once
// Every dialog of the tool goes through here: the three message boxes and the
// one-line text prompt. Texts are always shown as plain text. Called from a
// worker thread, a dialog is shown by the UI thread and the caller waits until
// it is dismissed.
#include <optional>
#include <string>
#include <vector>

enum class DialogKind { information, warning, error, prompt };

// How much of a text a dialog shows, in characters (code points): a longer
// text is cut where a character, and where possible a grapheme cluster, ends,
// and "…" follows. 4,000 characters fill a message box that still fits a
// screen (about 60 lines of 70) and cost the box a few milliseconds to lay
// out; a text of megabytes would hold the window for minutes. A title is one
// line of a title bar, which shows less than 200 characters.
inline constexpr long DIALOG_TEXT_LIMIT = 4'000;
inline constexpr long DIALOG_TITLE_LIMIT = 200;

void show_information(const std::string& title, const std::string& text);
void show_warning(const std::string& title, const std::string& text);
void show_error(const std::string& title, const std::string& text);
// The entered text, or nothing when the prompt is cancelled or left empty.
std::optional<std::string> ask_text(const std::string& title, const std::string& prompt);

// Test seam: the next dialogs take these answers instead of waiting for a
// user, in order; each dialog answered this way is recorded with its title
// and text as the dialog would show them.
struct DialogRecord {
  DialogKind kind;
  std::string title;
  std::string text;
};
void queue_dialog_answer(std::optional<std::string> prompt_answer = std::nullopt);
std::vector<DialogRecord> take_answered_dialogs();
void clear_dialog_answers();
