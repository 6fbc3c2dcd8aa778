#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/console.h"
#include "base/leak_check.h"
#include "base/write_all.h"
#include "node/node.h"
#include "rpc/rpc.h"

namespace {

// The tool's end of the guard's pipe; -1 once disarmed, or without a guard.
int GUARD_WRITE = -1;

// Messages from the tool: ARM with the endpoint and the credentials of the
// stop request, sent once the node has been launched; DISARM when the tool
// has sent the stop itself or leaves the node running on purpose. The pipe's
// end without DISARM means the tool ended some other way.
constexpr char ARM = 'A';
constexpr char DISARM = 'D';

bool _read_text(int fd, std::string& text) {
  uint32_t size = 0;
  if (!read_all(fd, &size, sizeof size) || size > 64 * 1024) return false;
  text.assign(size, '\0');
  return read_all(fd, text.data(), size);
}

void _append_text(std::string& message, const std::string& text) {
  auto size = static_cast<uint32_t>(text.size());
  message.append(reinterpret_cast<const char*>(&size), sizeof size);
  message += text;
}

[[noreturn]] void _end_guard() {
  std::fflush(nullptr);
  // Lines a slow terminal has not taken yet, for a bounded time.
  (void)drain_console();
  check_leaks_before_exit();
  _exit(0);
}

[[noreturn]] void _guard(int tool_end, const std::function<void()>& stop_node) {
  ::prctl(PR_SET_NAME, "kadrim-guard", 0, 0, 0);
  // The terminal's signals reach the whole process group: the guard outlives
  // them, since its work begins when the tool is gone. A console nobody reads
  // must not end it either.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(number, SIG_IGN);
  bool armed = false;
  std::string url, user, password;
  while (true) {
    char kind = 0;
    if (!read_all(tool_end, &kind, 1)) break;  // the tool is gone
    if (kind == DISARM) _end_guard();
    if (kind != ARM || !_read_text(tool_end, url) || !_read_text(tool_end, user) ||
        !_read_text(tool_end, password)) {
      break;
    }
    armed = true;
  }
  ::close(tool_end);
  if (armed) {
    set_rpc_url(url);
    set_rpc_credentials(user, password);
    stop_node();
  }
  _end_guard();
}

}  // namespace

void start_node_guard(const std::function<void()>& stop_node) {
  if (GUARD_WRITE >= 0) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (pid == 0) {
    ::close(ends[1]);
    _guard(ends[0], stop_node);
  }
  ::close(ends[0]);
  GUARD_WRITE = ends[1];
}

void arm_node_guard() {
  if (GUARD_WRITE < 0) return;
  RpcSettings settings = current_rpc_settings();
  std::string message(1, ARM);
  _append_text(message, RPC_URL());
  _append_text(message, settings.user);
  _append_text(message, settings.password);
  // About 2 KiB at most (the credentials are bounded), under the pipe's
  // atomic write size, so the pipe takes it whole. A guard that is gone
  // already fails the write, and the tool goes on without it.
  [[maybe_unused]] ssize_t ignored = ::write(GUARD_WRITE, message.data(), message.size());
}

void disarm_node_guard() {
  if (GUARD_WRITE < 0) return;
  [[maybe_unused]] ssize_t ignored = ::write(GUARD_WRITE, &DISARM, 1);
  ::close(GUARD_WRITE);
  GUARD_WRITE = -1;
}
