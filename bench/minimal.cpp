// The smallest Qt Widgets program with a window of the tool's size: what
// any Qt Widgets program pays to start and to sit idle on this machine.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("kadrim-bench-minimal");
  window.resize(700, 460);
  window.show();
  return app.exec();
}
