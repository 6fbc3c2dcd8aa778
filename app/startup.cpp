#include "app/startup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "app/signals.h"
#include "base/console.h"
#include "base/durations.h"
#include "base/leak_check.h"
#include "node/node.h"
#include "ui/dialogs.h"
#include "ui/ui.h"

namespace {

// A node that is still loading answers -28 ("Loading block index...",
// "Verifying blocks..."): it is healthy, just not ready yet.
bool _is_warming_up(const RpcError& failure) {
  return failure.code().is_number_integer() && failure.code().get<long long>() == -28;
}

// A block height: a JSON integer that is not negative. Anything else the
// node gives (a text, an object, a fraction) is no answer to the probe, and
// is neither shown nor taken as a sign that the node is ready.
bool _is_height(const ojson& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<long long>() >= 0;
}

std::string _env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Qt's X11 platform ends the process with exit(1) when the display
// connection breaks, from inside the event loop. Workers may still be in a
// call, a wait or a dialog: the process ends there, as main ends it, before
// other exit handlers and destructors run under their feet. The node guard
// sees the tool gone and asks the node to stop. Armed until the sequence
// returns.
std::atomic<bool> END_AT_EXIT{false};

void _end_at_exit(int status, void*) {
  if (!END_AT_EXIT.exchange(false)) return;
  std::fflush(nullptr);
  (void)drain_console();
  check_leaks_before_exit();
  _exit(status);
}

struct _EndAtExit {
  _EndAtExit() {
    // Registered once; handlers registered later (destructors of statics made
    // after this point) run before it.
    static const bool registered = ::on_exit(_end_at_exit, nullptr) == 0;
    END_AT_EXIT = registered;
  }
  ~_EndAtExit() { END_AT_EXIT = false; }
  _EndAtExit(const _EndAtExit&) = delete;
  _EndAtExit& operator=(const _EndAtExit&) = delete;
};

// Standard input, output and error closed by whoever started us: a file or
// pipe the tool opens later would take their numbers and get the console's
// lines. /dev/null takes them first.
void _keep_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) ::close(opened);  // fd was taken meanwhile: leave it be
    }
  }
}

std::optional<std::string> _x11_problem() {
  std::string display = _env("DISPLAY");
  if (display.empty()) return "no hay pantalla (la variable DISPLAY no está definida)";
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  bool refused = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (refused) return "la pantalla \"" + console_escape(display) + "\" no acepta la conexión";
  return std::nullopt;
}

// Whether Qt has the plugin of a Wayland platform (package qt6-wayland).
bool _has_wayland_plugin(const std::string& platform) {
  QString file = platform == "wayland-egl" ? "libqwayland-egl.so" : "libqwayland-generic.so";
  QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath)};
  for (const QString& folder : qEnvironmentVariable("QT_PLUGIN_PATH").split(':', Qt::SkipEmptyParts)) folders << folder;
  for (const QString& folder : folders) {
    if (QFileInfo::exists(folder + "/platforms/" + file)) return true;
  }
  return false;
}

// A Wayland compositor is reached through a socket: WAYLAND_DISPLAY (by
// default "wayland-0") in XDG_RUNTIME_DIR, or an absolute path. Connecting to
// it is all that is checked; a socket handed over in WAYLAND_SOCKET is taken
// as usable.
std::optional<std::string> _wayland_problem(const std::string& platform) {
  if (!_has_wayland_plugin(platform)) return "no está instalado el soporte de Wayland de Qt (qt6-wayland)";
  if (!_env("WAYLAND_SOCKET").empty()) return std::nullopt;
  std::string name = _env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::string path = name;
  if (!name.starts_with("/")) {
    std::string runtime = _env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return "no hay pantalla Wayland (la variable XDG_RUNTIME_DIR no está definida)";
    path = runtime + "/" + name;
  }
  std::string refused = "la pantalla Wayland \"" + console_escape(name) + "\" no acepta la conexión";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return refused;
  std::copy(path.begin(), path.end(), address.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refused;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!connected) return refused;
  return std::nullopt;
}

// The node has been started, but the window never opened: it is asked to
// stop as the window's close would, and the start-up ends with status 1.
int _end_before_window() {
  stop_node_and_report();
  return 1;
}

}  // namespace

void close_on_end_signal() {
  // The close is asked for first: with a dialog still up it is kept, and it
  // runs once the dialogs' waits are over, never inside them.
  if (main_window_if_open() != nullptr) request_close();
  close_dialogs_for_good();
}

std::optional<ojson> readiness_probe() {
  constexpr int TRIES = 5;
  for (int attempt = 1; attempt <= TRIES; ++attempt) {
    if (end_signal_received()) return std::nullopt;
    try {
      std::optional<ojson> height = call_rpc("getblockcount");
      if (height && _is_height(*height)) return height;
    } catch (const RpcError& failure) {
      if (!_is_warming_up(failure)) throw;
    }
    if (end_signal_received() || !sleep_unless_ended(Pause::probe_retry)) return std::nullopt;
  }
  return std::nullopt;
}

int run_startup_sequence() {
  install_ui_dispatcher();
  console_line("Iniciando herramienta de minería ORVA");
  // The window is built, hidden, during the pause after the node's launch;
  // it is shown once the node answers, and on any other way out deleted
  // unseen. A build that failed there is tried again, and reported, when the
  // window opens.
  PreparedGui prepared{};
  std::unique_ptr<QWidget> unopened;
  auto prepare = [&] {
    try {
      prepared = prepare_main_gui();
      unopened.reset(prepared.gui.root);
    } catch (const std::exception&) {
      // Built again once the node answers, where a failure is reported.
    }
  };
  if (!setup_and_launch_cli(prepare)) return 1;
  _EndAtExit end_at_exit;
  if (end_signal_received()) return _end_before_window();
  try {
    console_line("\n--- Verificación Final de Conexión RPC ---");
    std::optional<ojson> height = readiness_probe();
    if (end_signal_received()) return _end_before_window();
    if (!height) {
      console_line("❌ FALLO: El Core se lanzó, pero la conexión RPC falló.");
      return 1;
    }
    console_line("🎉 ÉXITO: Conexión RPC establecida. Altura de bloque actual: " + console_escape(value_text(height)));
    if (!unopened) {
      prepared = prepare_main_gui();
      unopened.reset(prepared.gui.root);
    }
    MainGui gui = open_main_gui(prepared);
    unopened.release();
    QObject::connect(gui.root, &QObject::destroyed, qApp, &QCoreApplication::quit);
    gui.root->show();
    // A signal that came while the window was being built closes it at once.
    if (end_signal_received()) request_close();
    QApplication::exec();
  } catch (const std::exception& e) {
    console_error(console_escape(e.what()));
    return 1;
  }
  console_line("Aplicación cerrada.");
  return 0;
}

std::optional<std::string> display_problem() {
  // Qt tries the platforms of QT_QPA_PLATFORM in order ("name:options;..."),
  // or else Wayland first in a Wayland session or where a Wayland display is
  // named, then X11. The first one that can be used is Qt's choice.
  std::vector<std::string> platforms;
  std::string asked = _env("QT_QPA_PLATFORM");
  if (!asked.empty()) {
    for (size_t start = 0; start <= asked.size();) {
      size_t end = std::min(asked.find(';', start), asked.size());
      std::string entry = asked.substr(start, end - start);
      platforms.push_back(entry.substr(0, entry.find(':')));
      start = end + 1;
    }
  } else {
    if (!_env("WAYLAND_DISPLAY").empty() || _env("XDG_SESSION_TYPE") == "wayland") platforms.push_back("wayland");
    platforms.push_back("xcb");
  }
  std::vector<std::string> problems;
  for (const std::string& platform : platforms) {
    std::optional<std::string> problem;
    if (platform == "xcb") {
      problem = _x11_problem();
    } else if (platform.starts_with("wayland")) {
      problem = _wayland_problem(platform);
    } else if (!platform.empty()) {
      return std::nullopt;  // offscreen, minimal, vnc, ...: no display server to reach
    } else {
      continue;
    }
    if (!problem) return std::nullopt;
    if (std::find(problems.begin(), problems.end(), *problem) == problems.end()) problems.push_back(*problem);
  }
  if (problems.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
  return joined;
}

int tool_main(int argc, char** argv) {
  // First of all: no core dump, and no other process of the user reading our
  // memory, may show the RPC password or the Authorization header.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  _keep_standard_descriptors();
  // Forked now, while the process has one thread.
  start_node_guard(stop_node_and_report);
  install_signal_handlers();
  if (std::optional<std::string> problem = display_problem()) {
    console_error("❌ No se puede abrir la ventana: " + *problem +
                  ". Ejecuta kadrim-miner en una sesión gráfica, o sin pantalla con: xvfb-run -a kadrim-miner");
    disarm_node_guard();
    return 1;
  }
  // Qt acts on its own options (-platform, -reverse, -stylesheet, ...): it
  // gets the program name alone, so that arguments change nothing. Both
  // must outlive the application.
  static char program_name[] = "kadrim-miner";
  static int qt_argc = 1;
  static char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program_name, nullptr};
  // Never destroyed: the process ends with _exit while workers may still post
  // to it, as main explains.
  static QApplication* app = new QApplication(qt_argc, qt_argv);
  (void)app;
  QApplication::setQuitOnLastWindowClosed(false);
  // The desktop shell ties the window to its menu entry (name and icon) by this.
  QGuiApplication::setDesktopFileName(KADRIM_APP_ID);
  install_qt_translations();
  watch_signals(close_on_end_signal);
  int status = run_startup_sequence();
  // Every way out of the sequence has stopped the node or leaves it running
  // on purpose (a probe that got no answer).
  disarm_node_guard();
  return status;
}
