#pragma once
// A loopback server that speaks raw TCP, for what an HTTP library would not
// let a test do: drip a reply, hang up without one, send any status line, or
// see the request target exactly as sent.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Sends all of `bytes`; false once the peer is gone.
bool send_all(int fd, std::string_view bytes);
// A whole reply with the given status line that closes the connection.
std::string http_reply(const std::string& status_line, const std::string& body);
// The "method" of a JSON-RPC request body, or "" when it has none.
std::string method_of(const std::string& body);

// Each connection's request is read whole, then `serve` gets the socket and
// the request's body; the connection is closed after it. Made, it points the
// tool's RPC endpoint at itself.
class RawServer {
 public:
  using Serve = std::function<void(int fd, const std::string& body)>;

  explicit RawServer(Serve serve);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // The node dies: its port refuses every new connection from now on.
  void kill();
  std::string url() const;
  // Each request's target and body, in order.
  std::vector<std::pair<std::string, std::string>> requests() const;

 private:
  void _accept_loop();

  Serve serve_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> killed_{false};
  std::thread thread_;
};
