#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

constexpr int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Touched from the handler: lock-free atomics and a plain descriptor only.
std::atomic<int> SIGNALS_SEEN{0};
std::atomic<bool> SHUTTING_DOWN{false};
int PIPE_READ = -1;
int PIPE_WRITE = -1;

void _end_now(int number) {
  // The default action of the signal itself, so the parent sees what ended us.
  std::signal(number, SIG_DFL);
  ::raise(number);
}

void _on_signal(int number) {
  int saved_errno = errno;
  if (SHUTTING_DOWN.load() || SIGNALS_SEEN.fetch_add(1) > 0) {
    _end_now(number);
  } else {
    char byte = static_cast<char>(number);
    [[maybe_unused]] ssize_t ignored = ::write(PIPE_WRITE, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

void install_signal_handlers() {
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;  // then the signals keep their default action
  PIPE_READ = ends[0];
  PIPE_WRITE = ends[1];
  struct sigaction action {};
  action.sa_handler = _on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : END_SIGNALS) sigaddset(&action.sa_mask, number);
  action.sa_flags = SA_RESTART;
  for (int number : END_SIGNALS) ::sigaction(number, &action, nullptr);
}

void watch_signals(std::function<void()> on_signal) {
  if (PIPE_READ < 0) return;
  auto* notifier = new QSocketNotifier(PIPE_READ, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [on_signal = std::move(on_signal)] {
    char bytes[16];
    while (::read(PIPE_READ, bytes, sizeof bytes) > 0) {
    }
    on_signal();
  });
}

bool end_signal_received() { return SIGNALS_SEEN.load() > 0; }

void note_shutdown_started() { SHUTTING_DOWN = true; }
