// KADRIM Miner Tool: prepares and launches the node, then opens the window.
#include <unistd.h>

#include <QApplication>

#include "app/startup.h"
#include "base/leak_check.h"
#include "rpc/rpc.h"

int main(int argc, char** argv) {
  rpc_global_init();  // once, before any thread
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  int status = run_startup_sequence();
  // Workers may still be in a call, a wait or a dialog: end the process here,
  // without running destructors under their feet.
  std::fflush(nullptr);
  check_leaks_before_exit();
  _exit(status);
}
