#pragma once
// The tool's one window: two bars of buttons around the log pane.
class QWidget;
class LogPane;

struct MainGui {
  QWidget* root;
  LogPane* log;
};

// Builds the window (not yet shown, no event loop) with its six buttons and
// the pane's two initial lines. Its close request runs shutdown_application.
MainGui main_gui();

// The close request: ends the mining run, asks the node to stop, destroys the
// window (the event loop then returns).
void shutdown_application();
// A close request from the window manager or a signal: the shutdown runs now,
// or, while a modal dialog is up, as soon as the last one is dismissed. It is
// never refused and never needs asking twice.
void request_close();
// The shutdown's console lines and stop request, without the window: also the
// end of a start-up that a signal interrupts.
void stop_node_and_report();
// The main window while it is open, else nothing.
QWidget* main_window_if_open();
