#include "app/main_window.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>

#include "app/signals.h"
#include "base/console.h"
#include "mining/mining.h"
#include "monitor/status.h"
#include "monitor/tail.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "ui/buttons.h"
#include "ui/dialogs.h"
#include "ui/pane/log_pane.h"
#include "ui/ui.h"
#include "wallets/wallets.h"

namespace {

constexpr int LOG_PANE_LINES = 18;

QPointer<QWidget> ROOT;

// A close request that came while a modal dialog was up, to be honoured
// once no modal dialog is left.
bool CLOSE_PENDING = false;

void _honour_pending_close();

// Runs the kept close request once the modal dialog now up is hidden or
// gone; the next check sees whether another one took its place.
void _watch_modal_for_pending_close() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr) {
    QTimer::singleShot(0, qApp, _honour_pending_close);
    return;
  }
  if (modal->property("kadrimCloseWatch").toBool()) return;
  modal->setProperty("kadrimCloseWatch", true);
  struct Watch : QObject {
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Hide) QTimer::singleShot(0, qApp, _honour_pending_close);
      return false;
    }
  };
  auto* watch = new Watch;
  watch->setParent(modal);
  modal->installEventFilter(watch);
  QObject::connect(modal, &QObject::destroyed, qApp, [] { QTimer::singleShot(0, qApp, _honour_pending_close); });
}

void _honour_pending_close() {
  if (!CLOSE_PENDING) return;
  if (QApplication::activeModalWidget() != nullptr) {
    _watch_modal_for_pending_close();
    return;
  }
  CLOSE_PENDING = false;
  shutdown_application();
}

class _RootWindow : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override {
    // The window is destroyed by the shutdown itself, never by the default
    // close handling.
    event->ignore();
    request_close();
  }
};

// Qt drops the window manager's close request for a window that a modal
// dialog blocks; on X11 it is seen here, before Qt drops it, and kept.
class _BlockedCloseFilter : public QAbstractNativeEventFilter {
 public:
  _BlockedCloseFilter(xcb_atom_t protocols, xcb_atom_t delete_window)
      : protocols_(protocols), delete_window_(delete_window) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !ROOT || QApplication::activeModalWidget() == nullptr) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
    if (client->format == 32 && client->type == protocols_ && client->data.data32[0] == delete_window_ &&
        client->window == static_cast<xcb_window_t>(ROOT->winId())) {
      request_close();
    }
    return false;
  }

 private:
  xcb_atom_t protocols_;
  xcb_atom_t delete_window_;
};

xcb_atom_t _atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

void _watch_blocked_close_requests() {
  static bool installed = false;
  if (installed) return;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  installed = true;
  // Lives as long as the application.
  static _BlockedCloseFilter filter(_atom(x11->connection(), "WM_PROTOCOLS"),
                                    _atom(x11->connection(), "WM_DELETE_WINDOW"));
  qApp->installNativeEventFilter(&filter);
}

// A pane that asks for the height of 18 lines of text, and otherwise follows
// the window.
class _LogPane : public LogPane {
 public:
  QSize sizeHint() const override {
    QSize hint = LogPane::sizeHint();
    hint.setHeight(line_height() * LOG_PANE_LINES + 2 * frameWidth() + 2 * TEXT_MARGIN);
    return hint;
  }
};

// The application's icon, from the logo; what went wrong otherwise.
std::string _install_icon() {
  QString path;
  try {
    path = QString::fromStdString(resource_path("adds/logo.png"));
  } catch (const std::exception& e) {
    // The resource base itself is gone (a removed working directory).
    return std::string("⚠️ No se pudo cargar el logo: ") + console_escape(e.what());
  }
  QImageReader reader(path, "PNG");
  QImage image = reader.read();
  if (image.isNull())
    return "⚠️ No se pudo cargar el logo: " + reader.errorString().toStdString() + ": " + path.toStdString();
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image)));
  return {};
}

QPushButton* _button(QHBoxLayout* group, const char* name, const std::string& label,
                     const std::string& background, const std::string& text_colour) {
  auto* button = new StyledButton;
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

// Qt exposes a plain top-level QWidget to screen readers as a "filler"; the
// tool's window is a window.
class _RootWindowAccessible : public QAccessibleWidget {
 public:
  explicit _RootWindowAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Window) {}
};

QAccessibleInterface* _root_window_accessible(const QString& class_name, QObject* object) {
  // The window class has no meta-object of its own: Qt names it "QWidget".
  auto* window = class_name == "QWidget" ? dynamic_cast<_RootWindow*>(object) : nullptr;
  return window != nullptr ? new _RootWindowAccessible(window) : nullptr;
}

// The window's first size, where the screen has room for it and its frame;
// on a smaller screen (or a large scale) the window fits the screen's
// available area, title bar and frame included, as far as its contents allow.
QSize _initial_size(const QWidget* root, QSize wanted) {
  const QScreen* screen = root->screen();
  if (screen == nullptr) return wanted;
  // The frame is the window manager's and unknown until the window is shown:
  // the style's title bar and frame stand in for it.
  int frame = root->style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
  int title = root->style()->pixelMetric(QStyle::PM_TitleBarHeight);
  QSize room = screen->availableGeometry().size() - QSize(2 * frame, title + 2 * frame);
  return wanted.boundedTo(room).expandedTo(root->minimumSizeHint());
}

}  // namespace

PreparedGui prepare_main_gui() {
  auto* root = new _RootWindow;
  root->setObjectName("mainWindow");
  set_dialog_parent(root);
  root->setWindowTitle("KADRIM MINER TOOL");
  static const bool accessible_installed = [] {
    QAccessible::installFactory(_root_window_accessible);
    return true;
  }();
  (void)accessible_installed;
  std::string notice = _install_icon();

  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  QHBoxLayout* left_top = _group("left_top_frame");
  QHBoxLayout* right_top = _group("right_top_frame");
  QWidget* top = _bar("frame_top", left_top, right_top);

  auto* log = new _LogPane;
  log->setObjectName("logPane");
  log->setAccessibleName("Registro de actividad");
  QPalette colours = log->palette();
  colours.setColor(QPalette::Base, QColor("#101010"));
  colours.setColor(QPalette::Text, QColor("#00ff88"));
  log->setPalette(colours);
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

  // Keys move through the window as it reads: the top bar, the pane, the bottom bar.
  QWidget* const tab_order[] = {btn_create, btn_load, btn_start, btn_stop, log, btn_info, btn_tail};
  for (size_t i = 1; i < std::size(tab_order); ++i) QWidget::setTabOrder(tab_order[i - 1], tab_order[i]);

  append_log_no_scroll(log, "KADRIM Miner Tool ready.\n");
  append_log_no_scroll(log, "Conectado a nodo RPC.\n");

  // Styled, laid out and with its native window, so that showing it later
  // only maps it.
  root->ensurePolished();
  layout->activate();
  root->resize(_initial_size(root, QSize(700, 460)));
  (void)root->winId();
  _watch_blocked_close_requests();
  return {{root, log}, notice};
}

MainGui open_main_gui(const PreparedGui& prepared) {
  if (!prepared.notice.empty()) console_line(prepared.notice);
  ROOT = prepared.gui.root;
  CLOSE_PENDING = false;
  forget_shutdown();
  return prepared.gui;
}

MainGui main_gui() { return open_main_gui(prepare_main_gui()); }

QWidget* main_window_if_open() { return ROOT.data(); }

void request_close() {
  if (shutdown_noted()) return;
  if (QApplication::activeModalWidget() != nullptr) {
    CLOSE_PENDING = true;
    _watch_modal_for_pending_close();
    return;
  }
  shutdown_application();
}

void stop_node_and_report() {
  note_shutdown_started();
  console_line("\n🛑 Iniciando secuencia de apagado limpia...");
  clear_mining_active();
  try {
    if (std::optional<std::string> refusal = send_stop_request()) {
      console_line("   ⚠️ El nodo rechazó la señal de parada: " + console_escape(*refusal));
    } else {
      console_line("   ✅ Señal de parada enviada al nodo.");
    }
  } catch (const std::exception& e) {
    console_line("   ⚠️ No se pudo contactar al nodo para detenerlo: " + console_escape(e.what()));
  }
  console_line("   ✅ Cerrando aplicación.");
  disarm_node_guard();
}

void shutdown_application() {
  CLOSE_PENDING = false;
  stop_node_and_report();
  if (ROOT) {
    ROOT->hide();
    ROOT->deleteLater();
  }
}
