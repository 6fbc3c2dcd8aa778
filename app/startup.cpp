#include "app/startup.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "app/main_window.h"
#include "app/signals.h"
#include "base/console.h"
#include "base/durations.h"
#include "node/node.h"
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

// A signal before the window exists: a dialog of the start-up is closed so
// that the sequence reaches its next step, where it sees the signal and ends.
void _on_end_signal() {
  if (main_window_if_open() != nullptr) {
    request_close();
    return;
  }
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
}

// The node has been started, but the window never opened: it is asked to
// stop as the window's close would, and the start-up ends with status 1.
int _end_before_window() {
  stop_node_and_report();
  return 1;
}

}  // namespace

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
    if (end_signal_received()) return std::nullopt;
    sleep_for(Pause::probe_retry);
  }
  return std::nullopt;
}

int run_startup_sequence() {
  install_ui_dispatcher();
  console_line("Iniciando herramienta de minería ORVA");
  // The HTTP client is loaded and the window built, hidden, during the pause
  // after the node's launch; the window is shown once the node answers, and
  // on any other way out deleted unseen. A build that failed there is tried
  // again, and reported, when the window opens.
  PreparedGui prepared{};
  std::unique_ptr<QWidget> unopened;
  auto prepare = [&] {
    rpc_global_init();
    try {
      prepared = prepare_main_gui();
      unopened.reset(prepared.gui.root);
    } catch (const std::exception&) {
      // Built again once the node answers, where a failure is reported.
    }
  };
  if (!setup_and_launch_cli(prepare)) return 1;
  if (end_signal_received()) return _end_before_window();
  try {
    console_line("\n--- Verificación Final de Conexión RPC ---");
    std::optional<ojson> height = readiness_probe();
    if (end_signal_received()) return _end_before_window();
    if (!height) {
      console_line("❌ FALLO: El Core se lanzó, pero la conexión RPC falló.");
      return 1;
    }
    console_line("🎉 ÉXITO: Conexión RPC establecida. Altura de bloque actual: " + value_text(height));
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
    console_error(e.what());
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
  if (refused) return "la pantalla \"" + display + "\" no acepta la conexión";
  return std::nullopt;
}

int tool_main(int argc, char** argv) {
  if (std::optional<std::string> problem = display_problem()) {
    console_error("❌ No se puede abrir la ventana: " + *problem +
                  ". Ejecuta kadrim-miner en una sesión gráfica, o sin pantalla con: xvfb-run -a kadrim-miner");
    return 1;
  }
  install_signal_handlers();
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
  watch_signals(_on_end_signal);
  return run_startup_sequence();
}
