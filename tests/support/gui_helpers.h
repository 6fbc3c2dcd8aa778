#pragma once
// Small helpers shared by the tests: a fresh HOME, the real window, the pane.
#include <QApplication>
#include <QColor>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "ui/pane/log_pane.h"

class QPushButton;

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which
// slow memory work (Qt's included) several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KADRIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KADRIM_SANITIZED 1
#endif
#endif
#ifdef KADRIM_SANITIZED
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

// A fresh, empty HOME (and config directory) for one test; removed after it.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_home_;
  std::string old_config_;
  bool had_home_ = false;
  bool had_config_ = false;
};

// A tool folder of its own, with an empty bin/, as the working directory (the
// resource base outside a package) for the object's life.
class ToolDirectory {
 public:
  explicit ToolDirectory(std::string path);
  ~ToolDirectory();
  const std::string& path() const { return path_; }
  // Puts at bin/virezedad a node that writes the arguments it was started
  // with, one a line, to args_file (named by ARGS_FILE), and exits. Gives its path.
  std::string install_recording_node(const std::string& args_file) const;

 private:
  std::string path_;
  std::string old_cwd_;
};

// The real main window, built offscreen and destroyed after the test.
class OpenWindow {
 public:
  OpenWindow();
  ~OpenWindow();
  QWidget* root() const { return root_; }
  bool destroyed() const { return root_.isNull(); }
  LogPane* log() const { return gui_.log; }
  template <class T>
  T* find(const char* name) const {
    return gui_.root->findChild<T*>(name);
  }
  std::string text() const { return gui_.log->model().text().toStdString(); }

 private:
  MainGui gui_;
  QPointer<QWidget> root_;
};

// Clicks the follower's button when a follower run is current, on a window
// of its own if there is none, so no run is left for the next test; then
// closes the window.
void leave_no_follower_running(std::unique_ptr<OpenWindow>& window);

// QTest::qWaitFor with a limit long enough for a sanitizer build on a loaded
// machine: runs the event loop until the condition holds or the limit passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
// Runs the event loop until every piece posted through the UI queue before
// the call has run: a marker posted behind them runs after them, as pieces run
// in order. Pieces that those pieces post in turn may still wait. False when
// the limit, which only catches a hang, passed first.
bool drain_ui_queue(std::chrono::milliseconds limit = std::chrono::seconds(60));
// Makes `timer` look every 5 ms, once started, for a shown modal message box; the first one
// found stops the timer and goes to `act`, which answers it.
void when_message_box_shows(QTimer& timer, std::function<void(QMessageBox*)> act);
// Runs the event loop for a fixed time. Only for waits with no sign to wait
// for, such as giving a worker the time to do what it must not do.
void pump_events(std::chrono::milliseconds for_how_long = std::chrono::milliseconds(50));
// Sets every fixed pause to a few milliseconds.
void shorten_durations();

// The colour a button paints just inside its left edge, half-way down.
QColor colour_inside(QPushButton* button);
// Whether a follower time stamp "YYYY-MM-DD HH:MM:SS | " starts at text[at].
bool is_stamp_at(const std::string& text, size_t at);

// The follower's start and stop lines.
inline const std::string TAIL_START = "🔎 Iniciado tail -> ";
inline const std::string TAIL_STOP = "⏹️ Detenido tail logfile.\n";
// The text the follower has shown since its latest start, without the time
// stamps; `piece_sizes` gets the size of each piece.
std::string shown_since_start(const std::string& pane, std::vector<size_t>* piece_sizes = nullptr);
