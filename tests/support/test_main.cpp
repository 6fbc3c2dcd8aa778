// Test main: a QApplication (offscreen unless the developer chose a platform)
// around GoogleTest.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "app/ui.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  install_ui_dispatcher();
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  // Workers of the last test may still be in a wait, as in the product.
  std::fflush(nullptr);
  _exit(result);
}
