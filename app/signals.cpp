#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/durations.h"

namespace {

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Touched from the handler: lock-free atomics and a plain descriptor only.
std::atomic<int> SIGNALS_SEEN{0};
std::atomic<bool> SHUTTING_DOWN{false};
int HANDLER_WRITE = -1;  // the handler's pipe, read by the watcher thread
// The watcher's pipe, read by the event loop.
int EVENT_READ = -1;
int EVENT_WRITE = -1;

void _end_now(int number) {
  // The default action of the signal itself, so the parent sees what ended us.
  std::signal(number, SIG_DFL);
  ::raise(number);
}

void _on_signal(int number) {
  int saved_errno = errno;
  if (SHUTTING_DOWN.load() || SIGNALS_SEEN.fetch_add(1) > 0) {
    // The orderly end already runs. A dropped session repeats its SIGHUP, and
    // a service manager its SIGTERM: neither may cut the stop request short.
    // A second Ctrl+C is the user asking for "now".
    if (number == SIGINT) _end_now(number);
  } else {
    char byte = static_cast<char>(number);
    [[maybe_unused]] ssize_t ignored = ::write(HANDLER_WRITE, &byte, 1);
  }
  errno = saved_errno;
}

// The handler may only write a byte; this thread does what the handler may
// not. The start-up's pauses run on the UI thread with no event loop, so they
// are ended from here first; the event loop then runs the close.
void _watch_handler_pipe(int handler_read) {
  char byte = 0;
  while (true) {
    ssize_t got = ::read(handler_read, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    end_pauses();
    [[maybe_unused]] ssize_t ignored = ::write(EVENT_WRITE, &byte, 1);
  }
}

}  // namespace

void install_signal_handlers() {
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
  // A console line to a reader that went away (`| less`, then q) must not end
  // the tool before it has stopped the node: the write fails, nothing more.
  std::signal(SIGPIPE, SIG_IGN);
  int handler_ends[2];
  int event_ends[2];
  if (::pipe2(handler_ends, O_CLOEXEC) != 0) return;  // then the signals keep their default action
  if (::pipe2(event_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(handler_ends[0]);
    ::close(handler_ends[1]);
    return;
  }
  // Only the handler writes here: it must never block.
  ::fcntl(handler_ends[1], F_SETFL, O_NONBLOCK);
  HANDLER_WRITE = handler_ends[1];
  EVENT_READ = event_ends[0];
  EVENT_WRITE = event_ends[1];
  // Lives as long as the process, blocked in its read.
  std::thread(_watch_handler_pipe, handler_ends[0]).detach();
  struct sigaction action {};
  action.sa_handler = _on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : END_SIGNALS) sigaddset(&action.sa_mask, number);
  action.sa_flags = SA_RESTART;
  for (int number : END_SIGNALS) ::sigaction(number, &action, nullptr);
}

void watch_signals(std::function<void()> on_signal) {
  if (EVENT_READ < 0) return;
  auto* notifier = new QSocketNotifier(EVENT_READ, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [on_signal = std::move(on_signal)] {
    char bytes[16];
    while (::read(EVENT_READ, bytes, sizeof bytes) > 0) {
    }
    on_signal();
  });
}

bool end_signal_received() { return SIGNALS_SEEN.load() > 0; }

void note_shutdown_started() { SHUTTING_DOWN = true; }

bool shutdown_noted() { return SHUTTING_DOWN.load(); }

void forget_shutdown() { SHUTTING_DOWN = false; }

