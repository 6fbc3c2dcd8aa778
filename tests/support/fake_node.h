#pragma once
// An in-process JSON-RPC server on a free loopback port, standing in for the
// node in unit tests. Each method answers from a table; every request is kept.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc.h"

namespace httplib { class Server; }

struct FakeRequest {
  std::string path;
  std::string method;
  ojson params;
  std::string body;
  std::string authorization;
  std::string content_type;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeNode {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Starts serving and points the tool's RPC endpoint at this server.
  FakeNode();
  ~FakeNode();

  void on(const std::string& method, Handler handler);
  void answer(const std::string& method, const ojson& result);
  void fail(const std::string& method, const ojson& code, const std::string& message);
  void status(const std::string& method, int http_status, std::string body = "");
  // Methods without a handler answer this way (default: -32601).
  void otherwise(Handler handler);

  std::vector<FakeRequest> requests() const;
  std::vector<std::string> methods() const;
  int port() const { return port_; }
  std::string url() const;

  static FakeReply result_reply(const ojson& result);
  static FakeReply error_reply(const ojson& code, const std::string& message);

 private:
  FakeReply _handle(const FakeRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  Handler otherwise_;
  std::vector<FakeRequest> requests_;
};
