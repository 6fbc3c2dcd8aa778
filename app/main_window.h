#pragma once
// The tool's one window: two bars of buttons around the log pane.
#include <string>

class QWidget;
class LogPane;

struct MainGui {
  QWidget* root;
  LogPane* log;
};

// Builds the window (not yet shown, no event loop) with its six buttons and
// the pane's two initial lines, and makes it the open window. Its close
// request runs shutdown_application.
MainGui main_gui();

// main_gui in two steps, so that the start-up can build the window while it
// waits for the node. prepare_main_gui builds it, hidden, with its native
// window made, and prints nothing; open_main_gui prints what the building had
// to say and makes it the open window. A prepared window that is never opened
// is only deleted.
struct PreparedGui {
  MainGui gui;
  std::string notice;  // a console line for open_main_gui, or empty
};
PreparedGui prepare_main_gui();
MainGui open_main_gui(const PreparedGui& prepared);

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
