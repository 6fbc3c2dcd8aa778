#pragma once
// The tool's one window: two bars of buttons around the log pane.
class QWidget;
class QPlainTextEdit;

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
