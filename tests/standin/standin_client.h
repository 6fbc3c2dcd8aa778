// A loopback client that writes raw HTTP/1.1, so tests can send what polite clients never do.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace standin {

struct raw_reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int interim = 0;  // "100 Continue" heads before it
};

// The tool's request, with any extra header lines ("Name: value\r\n").
inline std::string http_request(const std::string& body, const std::string& authorization,
                                const std::string& target = "/", const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class raw_connection {
 public:
  explicit raw_connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A server that stops reading without closing fails the send instead of hanging the test.
    const timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~raw_connection() { ::close(fd_); }
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  // false once the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The next whole reply; nothing when the connection ends first or the limit passes.
  std::optional<raw_reply> read_reply(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto reply = _take_reply()) return reply;
      if (!_read_more(deadline)) return std::nullopt;
    }
  }

  // true when the server closes the connection within the limit (unread replies are skipped).
  bool closed_by_server(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (_read_more(deadline)) {
    }
    return eof_;
  }

  // true when the connection ended with a reset instead of the server's orderly close.
  bool was_reset() const { return reset_; }

  int fd() const { return fd_; }

 private:
  bool _read_more(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd poll_fd{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      reset_ = got < 0 && errno == ECONNRESET;
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Our server sends Content-Length with every reply but a 204, so that is all this reads.
  std::optional<raw_reply> _take_reply() {
    for (;;) {
      const auto head_end = buffer_.find("\r\n\r\n");
      if (head_end == std::string::npos || std::stoi(buffer_.substr(9, 3)) / 100 != 1) break;
      // "100 Continue" comes before the reply.
      ++interim_;
      buffer_.erase(0, head_end + 4);
    }
    const auto head_end = buffer_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    raw_reply reply;
    const std::string head = buffer_.substr(0, head_end);
    reply.status = std::stoi(head.substr(9, 3));
    reply.interim = std::exchange(interim_, 0);
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string text = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      const auto colon = text.find(':');
      std::string name = text.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = text.substr(colon + 2);
      line = next;
    }
    // Only a 204 comes without a length: it has no body.
    const auto length_header = reply.headers.find("content-length");
    const std::size_t length = length_header == reply.headers.end() ? 0 : std::stoul(length_header->second);
    if (buffer_.size() < head_end + 4 + length) return std::nullopt;
    reply.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return reply;
  }

  int fd_;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
  int interim_ = 0;
};

}  // namespace standin
