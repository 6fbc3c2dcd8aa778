#include "app/startup.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
// connection breaks, from inside the event loop: the node launched must still
// be asked to stop. Armed from the node's launch until the sequence returns;
// the shutdown, once started, has sent the request itself.
std::atomic<bool> STOP_AT_EXIT{false};

void _stop_node_at_exit(int status, void*) {
  if (!STOP_AT_EXIT.exchange(false) || shutdown_started()) return;
  stop_node_and_report();
  // As main ends: workers may still be in a call, a wait or a dialog, and the
  // other exit handlers and destructors must not run under their feet.
  std::fflush(nullptr);
  check_leaks_before_exit();
  _exit(status);
}

struct _StopAtExit {
  _StopAtExit() {
    // Registered once; handlers registered later (destructors of statics made
    // after this point) run before it, so it uses only what the start-up has
    // made by now.
    static const bool registered = ::on_exit(_stop_node_at_exit, nullptr) == 0;
    STOP_AT_EXIT = registered;
  }
  ~_StopAtExit() { STOP_AT_EXIT = false; }
  _StopAtExit(const _StopAtExit&) = delete;
  _StopAtExit& operator=(const _StopAtExit&) = delete;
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
  _StopAtExit stop_at_exit;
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
  // "name:options", or several names tried in order: the first one decides.
  std::string platform = _env("QT_QPA_PLATFORM");
  platform = platform.substr(0, platform.find_first_of(":;"));
  if (platform.empty() && _env("XDG_SESSION_TYPE") == "wayland" && !_env("WAYLAND_DISPLAY").empty()) {
    return std::nullopt;  // a Wayland session: Qt's own choice
  }
  if (!platform.empty() && platform != "xcb") return std::nullopt;  // offscreen, minimal, ...: no display server
  std::string display = _env("DISPLAY");
  if (display.empty()) return "no hay pantalla (la variable DISPLAY no está definida)";
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  bool refused = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (refused) return "la pantalla \"" + console_escape(display) + "\" no acepta la conexión";
  return std::nullopt;
}

int tool_main(int argc, char** argv) {
  // First of all: no core dump, and no other process of the user reading our
  // memory, may show the RPC password or the Authorization header.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  _keep_standard_descriptors();
  install_signal_handlers();
  if (std::optional<std::string> problem = display_problem()) {
    console_error("❌ No se puede abrir la ventana: " + *problem +
                  ". Ejecuta kadrim-miner en una sesión gráfica, o sin pantalla con: xvfb-run -a kadrim-miner");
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
  watch_signals(close_on_end_signal);
  return run_startup_sequence();
}
