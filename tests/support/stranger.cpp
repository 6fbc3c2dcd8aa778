/*
 * Forks a child that gives up root, listens on a loopback port and counts the bytes sent to it,
 * while the parent follows it over two pipes. The child writes its port as an int, an 'a' for each
 * connection taken in its main loop, then 'c' and the total as a long; the parent has to read them
 * in that order. Closing the parent's end of the other pipe asks the child to finish.
 */
#include "support/stranger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/write_all.h"

namespace {

bool _write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as failure too, so the loop cannot spin without progress.
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Reads a connection to its end. The limit only catches a client that never
// closes, so that the child cannot outlive a failed test.
long _drain(int connection) {
  timeval limit{60, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  long total = 0;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += got;
  }
  ::close(connection);
  return total;
}

// The child after fork: system calls only, as in any child of a threaded
// process. The ids are changed by the raw calls, for this one thread.
[[noreturn]] void _child(bool accepts, int done_fd, int to_parent_fd) {
  int port = 0;
  int listener = -1;
  // The user id goes last: without root the groups could no longer be changed. Any failed step
  // leaves port at 0, which is still reported.
  if (::syscall(SYS_setgroups, 0, nullptr) == 0 &&
      ::syscall(SYS_setresgid, STRANGER_UID, STRANGER_UID, STRANGER_UID) == 0 &&
      ::syscall(SYS_setresuid, STRANGER_UID, STRANGER_UID, STRANGER_UID) == 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0 from the initialiser, so the kernel picks a free one and getsockname reads
    // it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 16) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  _write_all(to_parent_fd, &port, sizeof port);
  if (port == 0) ::_exit(1);

  long total = 0;
  for (;;) {
    // With no events asked for, waiting connections do not wake the poll and stay queued.
    pollfd watched[2] = {{listener, static_cast<short>(accepts ? POLLIN : 0), 0}, {done_fd, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents & POLLIN) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      char accepted = 'a';
      _write_all(to_parent_fd, &accepted, 1);
      total += _drain(connection);
      continue;
    }
    // Nothing is written to this pipe; its closing shows as a hang-up, not as POLLIN, hence the
    // test for any event.
    if (watched[1].revents != 0) break;
  }
  // What is still waiting in the accept queue counts too.
  int nonblocking = 1;
  ::ioctl(listener, FIONBIO, &nonblocking);
  // Accepting fails once the queue is empty, which ends the loop. On Linux the accepted sockets do
  // not inherit the non-blocking mode, so _drain still waits for their end.
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) break;
    total += _drain(connection);
  }
  char counted = 'c';
  _write_all(to_parent_fd, &counted, 1);
  _write_all(to_parent_fd, &total, sizeof total);
  ::_exit(0);
}

}  // namespace

bool can_act_as_stranger() { return ::geteuid() == 0; }

StrangerListener::StrangerListener(bool accepts) {
  int done[2], from_child[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(done[0]);
    ::close(done[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(done[1]);
    ::close(from_child[0]);
    _child(accepts, done[0], from_child[1]);
  }
  ::close(done[0]);
  ::close(from_child[1]);
  done_fd_ = done[1];
  from_child_fd_ = from_child[0];
  // Waits for the child's report. A failed pipe, fork or setup throws nothing and shows only as
  // port 0.
  if (pid_ < 0 || !read_all(from_child_fd_, &port_, sizeof port_)) port_ = 0;
}

StrangerListener::~StrangerListener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (done_fd_ >= 0) ::close(done_fd_);
  if (from_child_fd_ >= 0) ::close(from_child_fd_);
}

std::string StrangerListener::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool StrangerListener::wait_accepted() {
  char byte = 0;
  return read_all(from_child_fd_, &byte, 1) && byte == 'a';
}

long StrangerListener::bytes_received() {
  if (pid_ <= 0) return -1;
  ::close(done_fd_);
  // Keeps the destructor from closing the same number again, when it may belong to another file.
  done_fd_ = -1;
  char byte = 0;
  // Accepted connections the test did not wait for come first.
  do {
    if (!read_all(from_child_fd_, &byte, 1)) return -1;
  } while (byte == 'a');
  long total = -1;
  if (!read_all(from_child_fd_, &total, sizeof total)) return -1;
  ::waitpid(pid_, nullptr, 0);
  // A second call therefore returns -1, and the destructor sends no signal.
  pid_ = -1;
  return total;
}
