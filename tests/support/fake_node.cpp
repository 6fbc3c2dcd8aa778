/*
 * Serves HTTP POST requests on a thread of its own and answers them from a table of handlers keyed
 * by RPC method. The server's callback turns each request into a FakeRequest, which _handle
 * records and matches to a handler; the FakeReply that comes back supplies delay, status and body.
 * One mutex guards the table, the fallback and the record, so tests may change answers or read
 * requests while the server runs.
 */
#include "support/fake_node.h"

#include <httplib.h>

FakeNode::FakeNode() : server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    FakeRequest request;
    request.path = req.target;  // as sent, before any decoding
    request.body = req.body;
    request.authorization = req.get_header_value("Authorization");
    request.content_type = req.get_header_value("Content-Type");
    // A body that is not a JSON object, or whose method is not a string, throws here. The request
    // keeps an empty method and is still recorded and answered.
    try {
      ojson body = ojson::parse(req.body);
      request.method = body.value("method", "");
      request.params = body.contains("params") ? body["params"] : ojson();
    } catch (...) {
    }
    FakeReply reply = _handle(request);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  server_->Post(R"(/.*)", serve);
  // Binding before the thread starts makes port_ known by the time url() is used below.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect on a server that has started listening.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  set_rpc_url(url());
}

FakeNode::~FakeNode() {
  // stop() makes listen_after_bind return, without which the join would wait forever.
  server_->stop();
  thread_.join();
}

std::string FakeNode::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

FakeReply FakeNode::result_reply(const ojson& result) {
  ojson body = ojson::object();
  body["result"] = result;
  body["error"] = nullptr;
  body["id"] = "orva-miner-tool-rpc-call";
  return {200, body.dump(), {}};
}

FakeReply FakeNode::error_reply(const ojson& code, const std::string& message) {
  ojson body = ojson::object();
  body["result"] = nullptr;
  body["error"] = {{"code", code}, {"message", message}};
  body["id"] = "orva-miner-tool-rpc-call";
  return {200, body.dump(), {}};
}

void FakeNode::on(const std::string& method, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[method] = std::move(handler);
}

void FakeNode::answer(const std::string& method, const ojson& result) {
  on(method, [result](const FakeRequest&) { return result_reply(result); });
}

void FakeNode::fail(const std::string& method, const ojson& code, const std::string& message) {
  on(method, [code, message](const FakeRequest&) { return error_reply(code, message); });
}

void FakeNode::status(const std::string& method, int http_status, std::string body) {
  on(method, [http_status, body](const FakeRequest&) { return FakeReply{http_status, body, {}}; });
}

void FakeNode::otherwise(Handler handler) {
  std::lock_guard lock(mutex_);
  otherwise_ = std::move(handler);
}

FakeReply FakeNode::_handle(const FakeRequest& request) {
  // The handler is copied under the lock and called after its release, so it may itself call on()
  // or requests() without deadlock.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto found = handlers_.find(request.method);
    if (found != handlers_.end()) handler = found->second;
    else handler = otherwise_;
  }
  if (!handler) return error_reply(-32601, "Method not found");
  return handler(request);
}

std::vector<FakeRequest> FakeNode::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeNode::methods() const {
  std::vector<std::string> names;
  // requests() takes the lock and returns a copy; locking here as well would lock the same mutex
  // twice.
  for (const auto& request : requests()) names.push_back(request.method);
  return names;
}
