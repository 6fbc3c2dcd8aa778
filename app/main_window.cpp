#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/console.h"
#include "mining/mining.h"
#include "monitor/status.h"
#include "monitor/tail.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "ui/buttons.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

namespace {

constexpr int LOG_PANE_LINES = 18;

QPointer<QWidget> ROOT;

class _RootWindow : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override {
    // The window is destroyed by the shutdown itself, never by the default
    // close handling.
    event->ignore();
    shutdown_application();
  }
};

// A pane that asks for the height of 18 lines of text, and otherwise follows
// the window.
class _LogPane : public QPlainTextEdit {
 public:
  QSize sizeHint() const override {
    QSize hint = QPlainTextEdit::sizeHint();
    int frame = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
    hint.setHeight(QFontMetrics(font()).lineSpacing() * LOG_PANE_LINES + frame);
    return hint;
  }
};

void _install_icon() {
  QString path = QString::fromStdString(resource_path("adds/logo.png"));
  QImageReader reader(path, "PNG");
  QImage image = reader.read();
  if (image.isNull()) {
    console_line("⚠️ No se pudo cargar el logo: " + reader.errorString().toStdString() + ": " +
                 path.toStdString());
    return;
  }
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
}

QPushButton* _button(QHBoxLayout* group, const char* name, const std::string& label,
                     const std::string& background, const std::string& text_colour) {
  auto* button = new QPushButton;
  button->setObjectName(name);
  set_button_look(button, label, background, text_colour);
  group->addWidget(button);
  return button;
}

// A group of buttons side by side, 4 px on each side of every button.
QHBoxLayout* _group(const char* name) {
  auto* group = new QHBoxLayout;
  group->setObjectName(name);
  group->setContentsMargins(4, 0, 4, 0);
  group->setSpacing(8);
  return group;
}

// A bar: the left group against its left end, the right group against its
// right end, both centred vertically.
QWidget* _bar(const char* name, QHBoxLayout* left, QHBoxLayout* right) {
  auto* bar = new QWidget;
  bar->setObjectName(name);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(left);
  layout->addStretch(1);
  layout->addLayout(right);
  layout->setAlignment(left, Qt::AlignVCenter);
  layout->setAlignment(right, Qt::AlignVCenter);
  bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return bar;
}

}  // namespace

MainGui main_gui() {
  auto* root = new _RootWindow;
  root->setObjectName("mainWindow");
  root->setWindowTitle("KADRIM MINER TOOL");
  root->resize(700, 460);
  _install_icon();

  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  QHBoxLayout* left_top = _group("left_top_frame");
  QHBoxLayout* right_top = _group("right_top_frame");
  QWidget* top = _bar("frame_top", left_top, right_top);

  auto* log = new _LogPane;
  log->setObjectName("logPane");
  log->setStyleSheet("QPlainTextEdit { background-color: #101010; color: #00ff88; }");
  log->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  QHBoxLayout* left_bottom = _group("left_bottom_frame");
  QHBoxLayout* right_bottom = _group("right_bottom_frame");
  QWidget* bottom = _bar("frame_bottom", left_bottom, right_bottom);

  auto wrap = [&](QWidget* widget, int left, int top_margin, int right, int bottom_margin, int stretch) {
    auto* holder = new QVBoxLayout;
    holder->setContentsMargins(left, top_margin, right, bottom_margin);
    holder->addWidget(widget);
    layout->addLayout(holder, stretch);
  };
  wrap(top, 8, 10, 8, 10, 0);
  wrap(log, 10, 5, 10, 5, 1);
  wrap(bottom, 8, 5, 8, 5, 0);

  QPushButton* btn_create = _button(left_top, "createWalletButton", "Create Wallet", "", "");
  QPushButton* btn_load = _button(left_top, "loadWalletButton", "Load Wallet", "", "");
  QPushButton* btn_start = _button(right_top, "startMiningButton", "Start Mining", "#00ff88", "");
  QPushButton* btn_stop = _button(right_top, "stopMiningButton", "Stop Mining", "#8A0000", "#FFFFFF");
  btn_stop->setEnabled(false);
  QPushButton* btn_info =
      _button(left_bottom, "getInfoButton", "🔍 GET INFO — Wallet & Node Status", "#222222", "#e2de00");
  QPushButton* btn_tail =
      _button(right_bottom, "tailButton", "START SCANNING LOGFILE", "#414141", "#00FFBF");

  QObject::connect(btn_create, &QPushButton::clicked, [] { run_handler("create_wallet", create_wallet); });
  QObject::connect(btn_load, &QPushButton::clicked, [] { run_handler("load_wallet", load_wallet); });
  QObject::connect(btn_start, &QPushButton::clicked, [=] {
    run_handler("start_mining", [=] { start_mining(log, btn_start, btn_stop); });
  });
  QObject::connect(btn_stop, &QPushButton::clicked, [=] {
    run_handler("stop_mining", [=] { stop_mining(log, btn_start, btn_stop); });
  });
  QObject::connect(btn_info, &QPushButton::clicked, [=] { run_handler("get_info", [=] { get_info(log); }); });
  QObject::connect(btn_tail, &QPushButton::clicked, [=] {
    run_handler("toggle_tail", [=] { toggle_tail(log, btn_tail); });
  });

  append_log_no_scroll(log, "KADRIM Miner Tool ready.\n");
  append_log_no_scroll(log, "Conectado a nodo RPC.\n");
  ROOT = root;
  return {root, log};
}

void shutdown_application() {
  console_line("\n🛑 Iniciando secuencia de apagado limpia...");
  clear_mining_active();
  try {
    send_stop_request();
    console_line("   ✅ Señal de parada enviada al nodo.");
  } catch (const std::exception& e) {
    console_line(std::string("   ⚠️ No se pudo contactar al nodo para detenerlo: ") + e.what());
  }
  console_line("   ✅ Cerrando aplicación.");
  if (ROOT) {
    ROOT->hide();
    ROOT->deleteLater();
  }
}
