/*
 * Sets up the surroundings of a GUI test and drives the Qt event loop for it. TempHome and
 * ToolDirectory change process-wide state (environment, working directory) and put it back in
 * their destructors, so their lifetimes must nest. OpenWindow shows the real window and returns
 * once it is exposed and the UI queue drained; its waits rest on wait_until, which keeps events
 * running. The remaining functions read what the pane or a button shows.
 */
#include "support/gui_helpers.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include "base/durations.h"
#include "monitor/tail.h"
#include "ui/dialogs.h"
#include "ui/ui.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempHome::TempHome() {
  std::string pattern = (fs::temp_directory_path() / "kadrim-home-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer of a string.
  path_ = mkdtemp(pattern.data());
  if (const char* home = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = home;
  }
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
    had_config_ = true;
    old_config_ = config;
  }
  setenv("HOME", path_.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

TempHome::~TempHome() {
  if (had_home_) setenv("HOME", old_home_.c_str(), 1);
  else unsetenv("HOME");
  if (had_config_) setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
  std::error_code ignored;
  // A test may have taken rights away from the directory; the owner needs them back before its
  // entries can be removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

ToolDirectory::ToolDirectory(std::string path) : path_(std::move(path)), old_cwd_(fs::current_path()) {
  fs::create_directories(path_ + "/bin");
  fs::current_path(path_);
}

ToolDirectory::~ToolDirectory() {
  fs::current_path(old_cwd_);
  unsetenv("ARGS_FILE");
}

std::string ToolDirectory::install_recording_node(const std::string& args_file) const {
  const std::string node = path_ + "/bin/virezedad";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // anything can run it. Its first recorded line is $0, the path it was started by.
  std::ofstream(node, std::ios::binary)
      << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ARGS_FILE\"\n";
  fs::permissions(node, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  setenv("ARGS_FILE", args_file.c_str(), 1);
  return node;
}

void leave_no_follower_running(std::unique_ptr<OpenWindow>& window) {
  if (tailing_active()) {
    // A follower run can outlive its window, so a new window is opened just to reach the button.
    if (!window) window = std::make_unique<OpenWindow>();
    QTest::mouseClick(window->find<QPushButton>("tailButton"), Qt::LeftButton);
  }
  window.reset();
}

OpenWindow::OpenWindow() : gui_(main_gui()), root_(gui_.root) {
  gui_.root->show();
  // Ready once the platform has exposed it and what the start-up queued has run.
  EXPECT_TRUE(wait_until([this] {
    const QWindow* handle = gui_.root->windowHandle();
    return handle != nullptr && handle->isExposed();
  })) << "the window was never exposed";
  EXPECT_TRUE(drain_ui_queue());
}

OpenWindow::~OpenWindow() {
  // The QPointer turns null if the test has already destroyed the window, and deleting null does
  // nothing.
  delete root_.data();
  // The pieces queued for the window that is gone are served (and dropped).
  EXPECT_TRUE(drain_ui_queue());
  clear_dialog_answers();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return QTest::qWaitFor(condition, static_cast<int>(limit.count()));
}

bool drain_ui_queue(std::chrono::milliseconds limit) {
  // Shared with the marker: after a hang it may still run once this call is over.
  auto ran = std::make_shared<bool>(false);
  post_to_ui([ran] { *ran = true; });
  return wait_until([&] { return *ran; }, limit);
}

void when_message_box_shows(QTimer& timer, std::function<void(QMessageBox*)> act) {
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&timer, act = std::move(act)] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    // Stopping first keeps a later tick from calling act again if act runs the event loop while
    // the box is still up.
    timer.stop();
    act(box);
  });
}

void pump_events(std::chrono::milliseconds for_how_long) {
  QElapsedTimer timer;
  timer.start();
  // The body runs before the test, so even a zero duration processes events once.
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (timer.elapsed() < for_how_long.count());
}

void shorten_durations() {
  // Every pause gets 20 ms first; the two that cover real work are then raised, so they must come
  // after the loop.
  for (int i = 0; i < static_cast<int>(Pause::count_); ++i) set_duration(static_cast<Pause>(i), 20ms);
  set_duration(Pause::rpc_call, 2000ms);
  set_duration(Pause::stop_request, 1000ms);
}

bool is_stamp_at(const std::string& text, size_t at) {
  static const char pattern[] = "dddd-dd-dd dd:dd:dd | ";
  // sizeof counts the closing NUL, so the stamp is 22 characters: a text of 22 can hold one at 0
  // but not at 1.
  if (at + sizeof pattern - 1 > text.size()) return false;
  for (size_t i = 0; i + 1 < sizeof pattern; ++i) {
    const char c = text[at + i];
    if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i]) return false;
  }
  return true;
}

// Walks from the line after the latest start, skipping each stamp and taking text up to the next
// stamp or the stop line. Two stamped pieces "abc\n" and "de" give "abc\nde" with sizes 4 and 2.
// Piece text that itself looks like a stamp would split the piece.
std::string shown_since_start(const std::string& pane, std::vector<size_t>* piece_sizes) {
  constexpr size_t STAMP_SIZE = 22;  // "YYYY-MM-DD HH:MM:SS | "
  const size_t start = pane.rfind(TAIL_START);
  if (start == std::string::npos) return "";
  std::string shown;
  size_t at = pane.find('\n', start) + 1;
  while (at < pane.size() && is_stamp_at(pane, at)) {
    at += STAMP_SIZE;
    size_t next = at;
    while (next < pane.size() && !is_stamp_at(pane, next) && pane.compare(next, TAIL_STOP.size(), TAIL_STOP) != 0)
      ++next;
    shown.append(pane, at, next - at);
    if (piece_sizes != nullptr) piece_sizes->push_back(next - at);
    at = next;
  }
  return shown;
}

QColor colour_inside(QPushButton* button) {
  QImage image = button->grab().toImage();
  return image.pixelColor(3, image.height() / 2);
}
