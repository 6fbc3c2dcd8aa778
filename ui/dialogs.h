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

class QWidget;

// The window every dialog (the message boxes, the prompt, the wallet chooser)
// belongs to: the main window once it is made, else the active window. UI
// thread.
void set_dialog_parent(QWidget* window);
QWidget* dialog_parent();

void show_information(const std::string& title, const std::string& text);
void show_warning(const std::string& title, const std::string& text);
void show_error(const std::string& title, const std::string& text);
// The entered text, or nothing when the prompt is cancelled or left empty.
std::optional<std::string> ask_text(const std::string& title, const std::string& prompt);

// From now on no dialog waits for a user: every open dialog (the message
// boxes and prompts of this module, and any other dialog, such as a chooser)
// is closed as if cancelled, and a dialog shown later is closed the same way
// as soon as it shows; this module's own dialogs are then not shown at all (a
// prompt gives nothing). For a tool that must end now. UI thread.
void close_dialogs_for_good();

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
// Also lets dialogs wait for users again after close_dialogs_for_good.
void clear_dialog_answers();
