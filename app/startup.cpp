#include "app/startup.h"

#include <QApplication>
#include <QWidget>

#include "app/main_window.h"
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

}  // namespace

std::optional<ojson> readiness_probe() {
  constexpr int TRIES = 5;
  for (int attempt = 1; attempt <= TRIES; ++attempt) {
    try {
      if (auto height = call_rpc("getblockcount")) return height;
    } catch (const RpcError& failure) {
      if (!_is_warming_up(failure)) throw;
    }
    sleep_for(Pause::probe_retry);
  }
  return std::nullopt;
}

int run_startup_sequence() {
  install_ui_dispatcher();
  console_line("Iniciando herramienta de minería ORVA");
  if (!setup_and_launch_cli()) return 1;
  try {
    console_line("\n--- Verificación Final de Conexión RPC ---");
    std::optional<ojson> height = readiness_probe();
    if (!height) {
      console_line("❌ FALLO: El Core se lanzó, pero la conexión RPC falló.");
      return 1;
    }
    console_line("🎉 ÉXITO: Conexión RPC establecida. Altura de bloque actual: " + value_text(height));
    MainGui gui = main_gui();
    QObject::connect(gui.root, &QObject::destroyed, qApp, &QCoreApplication::quit);
    gui.root->show();
    QApplication::exec();
  } catch (const std::exception& e) {
    console_error(e.what());
    return 1;
  }
  console_line("Aplicación cerrada.");
  return 0;
}
