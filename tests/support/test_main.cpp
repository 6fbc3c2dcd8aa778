// Test main: a QApplication (offscreen unless the developer chose a platform)
// around GoogleTest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "base/leak_check.h"
#include "rpc/rpc.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  rpc_global_init();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  install_ui_dispatcher();
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  // Workers of the last test may still be in a wait, as in the product.
  std::fflush(nullptr);
  // While the application object and the workers' stacks still hold what is in use.
  check_leaks_before_exit();
  _exit(result);
}
