/*
 * Accepts loopback connections on a bare socket and leaves the reply, byte for byte, to the test's
 * callback, so that malformed or broken-off answers can be produced. A single thread takes
 * connections one at a time: it reads a whole request, records target and body under the mutex,
 * calls the callback with the descriptor, then closes it. send_all, http_reply and method_of are
 * there for such callbacks.
 */
#include "support/raw_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "rpc/rpc.h"

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string http_reply(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string method_of(const std::string& body) {
  try {
    return ojson::parse(body).value("method", "");
  } catch (...) {
    return "";
  }
}

namespace {

// Gathers data until the headers and the announced body are in; false if the peer closes or fails
// first. Without a Content-Length the body counts as empty.
bool read_request(int fd, std::string& target, std::string& body) {
  std::string data;
  char buffer[4096];
  size_t header_end = std::string::npos;
  size_t wanted = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string headers = data.substr(0, header_end);
        for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = headers.find("content-length:");
        if (at != std::string::npos) wanted = std::stoul(headers.substr(at + 15));
      }
    }
    // The 4 is the blank line's "\r\n\r\n": with headers ending at 100 and a length of 20, 124
    // bytes are needed.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) {
      // "POST {target} HTTP/1.1": the target exactly as sent.
      const size_t first = data.find(' ');
      target = data.substr(first + 1, data.find(' ', first + 1) - first - 1);
      body = data.substr(header_end + 4, wanted);
      return true;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

RawServer::RawServer(Serve serve) : serve_(std::move(serve)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("RawServer: bind/listen");
  // The port was left at zero, so the system chose one; getsockname tells which.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { _accept_loop(); });
  set_rpc_url(url());
}

RawServer::~RawServer() {
  // The accept loop polls for 10 ms at a time and so notices the flag soon, but a callback still
  // running holds up the join. The listener closes only once the thread no longer uses it.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void RawServer::kill() {
  // Shutting down ends listening at once while the descriptor stays open for the destructor to
  // close.
  killed_ = true;
  ::shutdown(listener_, SHUT_RDWR);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::pair<std::string, std::string>> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::_accept_loop() {
  while (!stopping_ && !killed_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string target, body;
    if (read_request(fd, target, body)) {
      {
        std::lock_guard lock(mutex_);
        // Recorded before the callback replies, so a client that has its answer finds its request
        // in requests().
        requests_.push_back({target, body});
      }
      serve_(fd, body);
    }
    ::close(fd);
  }
}
