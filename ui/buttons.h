#pragma once
// What every button of the window shares: its look, and the guard around its
// handler.
#include <functional>
#include <string>

class QPushButton;

// Label and colours of a button; an empty colour keeps the toolkit's own.
void set_button_look(QPushButton* button, const std::string& label, const std::string& background,
                     const std::string& text_colour);

// Runs a button handler; a failure that escapes it goes to standard error and
// the window carries on.
void run_handler(const char* name, const std::function<void()>& handler);
