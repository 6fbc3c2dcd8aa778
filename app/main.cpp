// KADRIM Miner Tool: prepares and launches the node, then opens the window.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app/options.h"
#include "app/startup.h"
#include "base/console.h"
#include "base/leak_check.h"
#include "rpc/rpc.h"

int main(int argc, char** argv) {
  // libcurl's process-wide set-up must come before any thread, Qt's included.
  rpc_global_init();
  if (std::optional<int> answered = answer_help_or_version(argc, argv)) return *answered;
  int status = tool_main(argc, argv);
  // Workers may still be in a call, a wait or a dialog: end the process here,
  // without running destructors under their feet.
  std::fflush(nullptr);
  // Lines a slow terminal has not taken yet, for a bounded time: a terminal
  // stopped for good must not keep the process.
  (void)drain_console();
  check_leaks_before_exit();
  _exit(status);
}
