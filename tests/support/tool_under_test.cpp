// The tool exactly as kadrim-miner runs it (tool_main), for tests that start
// it as a process: the pauses shortened through the durations seam, the node
// endpoint taken from KADRIM_TEST_RPC_URL, and, when KADRIM_TEST_QT_STATE
// names a file, what Qt made of the command line (whether the process may be
// dumped, the desktop entry named, the window's size against the screen's)
// written there once the event loop runs. KADRIM_TEST_HOLD_PAUSE
// names a pause of the start-up ("after_launch" or "probe_retry") that is held
// until the tool is asked to end. When KADRIM_TEST_DIALOGS names a file, the
// first dialogs are answered at once and written there, one "title: text"
// line each, at the end.
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/startup.h"
#include "base/console.h"
#include "base/durations.h"
#include "rpc/rpc.h"
#include "ui/dialogs.h"

using namespace std::chrono_literals;

namespace {

void _record_qt_state() {
  const char* path = std::getenv("KADRIM_TEST_QT_STATE");
  if (path == nullptr) return;
  std::string file = path;
  QTimer::singleShot(0, [file] {
    std::ofstream out(file);
    out << "direction=" << (QGuiApplication::isRightToLeft() ? "rtl" : "ltr") << "\n"
        << "stylesheet=" << qApp->styleSheet().toStdString() << "\n"
        << "platform=" << QGuiApplication::platformName().toStdString() << "\n"
        << "arguments=" << QCoreApplication::arguments().join(' ').toStdString() << "\n"
        << "dumpable=" << ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) << "\n"
        << "desktop_file=" << QGuiApplication::desktopFileName().toStdString() << "\n";
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() != "mainWindow" || window->screen() == nullptr) continue;
      QSize room = window->screen()->availableGeometry().size();
      out << "window=" << window->width() << "x" << window->height() << " screen=" << room.width() << "x"
          << room.height() << "\n";
    }
  });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(_record_qt_state)

int main(int argc, char** argv) {
  for (int i = 0; i < static_cast<int>(Pause::count_); ++i) set_duration(static_cast<Pause>(i), 20ms);
  set_duration(Pause::rpc_call, 10s);
  // Long enough that a test can act while the shutdown waits for the node;
  // the tests' node answers at once otherwise.
  set_duration(Pause::stop_request, 60s);
  if (const char* url = std::getenv("KADRIM_TEST_RPC_URL")) set_rpc_url(url);
  if (const char* held = std::getenv("KADRIM_TEST_HOLD_PAUSE")) {
    hold_pause(std::string(held) == "probe_retry" ? Pause::probe_retry : Pause::after_launch);
  }
  const char* dialogs_file = std::getenv("KADRIM_TEST_DIALOGS");
  if (dialogs_file != nullptr) {
    for (int i = 0; i < 8; ++i) queue_dialog_answer();
  }
  int status = tool_main(argc, argv);
  if (dialogs_file != nullptr) {
    std::ofstream out(dialogs_file);
    for (const DialogRecord& dialog : take_answered_dialogs()) out << dialog.title << ": " << dialog.text << "\n";
  }
  std::fflush(nullptr);
  (void)drain_console();
  _exit(status);
}
