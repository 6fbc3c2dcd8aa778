#pragma once
// The tool's one window: two bars of buttons around the log pane.
#include <functional>
#include <string>

class QWidget;
class QPlainTextEdit;
class QPushButton;

struct MainGui {
  QWidget* root;
  QPlainTextEdit* log;
};

// Builds the window (not yet shown, no event loop) with its six buttons and
// the pane's two initial lines. Its close request runs shutdown_application.
MainGui main_gui();

// The close request: ends the mining run, asks the node to stop, destroys the
// window (the event loop then returns).
void shutdown_application();

// Label and colours of a button; an empty colour keeps the toolkit's own.
void set_button_look(QPushButton* button, const std::string& label, const std::string& background,
                     const std::string& text_colour);

// Runs a button handler; a failure that escapes it goes to standard error and
// the window carries on.
void run_handler(const char* name, const std::function<void()>& handler);
