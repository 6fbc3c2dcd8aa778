#pragma once
// Small helpers shared by the tests: a fresh HOME, the real window, the pane.
#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>

#include "app/main_window.h"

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

// The real main window, built offscreen and destroyed after the test.
class OpenWindow {
 public:
  OpenWindow();
  ~OpenWindow();
  QWidget* root() const { return root_; }
  bool destroyed() const { return root_.isNull(); }
  QPlainTextEdit* log() const { return gui_.log; }
  template <class T>
  T* find(const char* name) const {
    return gui_.root->findChild<T*>(name);
  }
  std::string text() const { return gui_.log->toPlainText().toStdString(); }

 private:
  MainGui gui_;
  QPointer<QWidget> root_;
};

// Runs the event loop until the condition holds or the limit passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the event loop briefly so queued pieces are served.
void pump_events(std::chrono::milliseconds for_how_long = std::chrono::milliseconds(50));
// Sets every fixed pause to a few milliseconds.
void shorten_durations();
// Whether a follower time stamp "YYYY-MM-DD HH:MM:SS | " starts at text[at].
bool is_stamp_at(const std::string& text, size_t at);
