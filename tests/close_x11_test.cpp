// On a real X display: the window manager's close request (WM_DELETE_WINDOW)
// that comes while a modal dialog is up, which Qt itself drops, closes the
// window once the dialog is dismissed. Runs under Xvfb with QT_QPA_PLATFORM=xcb.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "base/durations.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/tool_test.h"

using namespace std::chrono_literals;

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return value;
}

void send_client_message(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t type, xcb_atom_t value) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  event.data.data32[0] = value;
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

// Notes when a client message of one type has reached the application: the
// X server keeps the order of events, so everything sent before it has been
// seen by then.
class Sentinel : public QAbstractNativeEventFilter {
 public:
  explicit Sentinel(xcb_atom_t type) : type_(type) {}
  bool nativeEventFilter(const QByteArray& kind, void* message, qintptr*) override {
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if (kind == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
        reinterpret_cast<xcb_client_message_event_t*>(event)->type == type_) {
      seen = true;
    }
    return false;
  }
  bool seen = false;

 private:
  xcb_atom_t type_;
};

}  // namespace

using CloseOnX11 = ToolTest;

TEST_F(CloseOnX11, WindowManagerCloseDuringADialogIsKeptUntilItIsDismissed) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display (QT_QPA_PLATFORM=xcb)";
  shorten_durations();
  set_rpc_credentials("u", "p");
  TempHome home;
  FakeNode node;
  node.answer("stop", "stopping");
  OpenWindow window;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom(connection, "WM_DELETE_WINDOW");
  const xcb_atom_t sentinel_type = atom(connection, "KADRIM_TEST_SENTINEL");
  Sentinel sentinel(sentinel_type);
  qApp->installNativeEventFilter(&sentinel);
  const auto root = static_cast<xcb_window_t>(window.root()->winId());

  bool dismissed = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || dismissed) return;
    timer.stop();
    send_client_message(connection, root, protocols, delete_window);
    send_client_message(connection, root, sentinel_type, 0);
    xcb_flush(connection);
    ASSERT_TRUE(wait_until([&] { return sentinel.seen; }, 60s));
    EXPECT_FALSE(window.destroyed()) << "closed under the open dialog";
    dismissed = true;
    box->button(QMessageBox::Ok)->click();
  });
  timer.start(5);
  testing::internal::CaptureStdout();
  QMessageBox box(QMessageBox::Information, "Uno", "texto", QMessageBox::Ok);
  box.exec();
  // No second request: the one the window manager sent is enough.
  bool closed = wait_until([&] { return window.destroyed(); }, 60s);
  std::string out = testing::internal::GetCapturedStdout();
  qApp->removeNativeEventFilter(&sentinel);
  xcb_disconnect(connection);
  restore_durations();
  EXPECT_TRUE(dismissed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(out, "\n🛑 Iniciando secuencia de apagado limpia...\n   ✅ Señal de parada enviada al nodo.\n"
                 "   ✅ Cerrando aplicación.\n");
  EXPECT_EQ(node.methods(), std::vector<std::string>{"stop"});
}
