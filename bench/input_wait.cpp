// How long a window keeps input waiting: sends the window _NET_WM_PING, which
// Qt answers from its event loop as it answers any input, one at a time, and
// prints each round trip as "<seconds since start> <milliseconds>". A ping
// sent while the window is busy is answered when it takes input again, so the
// longest round trip while an action runs is the longest wait for input.
//   kadrim-input-wait WINDOW_ID        (runs until killed)
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

xcb_atom_t _atom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::strlen(name), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WINDOW_ID\n", argv[0]);
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::stoul(argv[1], nullptr, 0));
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const xcb_atom_t protocols = _atom(connection, "WM_PROTOCOLS");
  const xcb_atom_t ping = _atom(connection, "_NET_WM_PING");
  // The answer goes to the root window, to whoever listens there for its
  // structure (Qt sends it with that mask and the window manager's).
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);

  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  for (uint32_t serial = 1;; ++serial) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = protocols;
    message.data.data32[0] = ping;
    message.data.data32[1] = serial;
    message.data.data32[2] = window;
    const clock::time_point sent = clock::now();
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    while (true) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(connection), &std::free);
      if (!event) return 1;  // the display went away
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* answer = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
      if (answer->data.data32[0] == ping && answer->data.data32[1] == serial) break;
    }
    const clock::time_point answered = clock::now();
    std::printf("%.3f %.1f\n", std::chrono::duration<double>(sent - start).count(),
                std::chrono::duration<double, std::milli>(answered - sent).count());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
