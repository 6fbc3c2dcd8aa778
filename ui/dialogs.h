#pragma once
// Every dialog of the tool goes through here: the three message boxes and the
// one-line text prompt. Texts are always shown as plain text. Called from a
// worker thread, a dialog is shown by the UI thread and the caller waits until
// it is dismissed.
#include <optional>
#include <string>
#include <vector>

enum class DialogKind { information, warning, error, prompt };

void show_information(const std::string& title, const std::string& text);
void show_warning(const std::string& title, const std::string& text);
void show_error(const std::string& title, const std::string& text);
// The entered text, or nothing when the prompt is cancelled or left empty.
std::optional<std::string> ask_text(const std::string& title, const std::string& prompt);

// Test seam: the next dialogs take these answers instead of waiting for a
// user, in order; each dialog answered this way is recorded.
struct DialogRecord {
  DialogKind kind;
  std::string title;
  std::string text;
};
void queue_dialog_answer(std::optional<std::string> prompt_answer = std::nullopt);
std::vector<DialogRecord> take_answered_dialogs();
void clear_dialog_answers();
