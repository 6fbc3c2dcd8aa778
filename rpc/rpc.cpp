#include "rpc/rpc.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>

#include "base/durations.h"
#include "rpc/peer_owner.h"
#include "rpc/wire.h"
#include "ui/dialogs.h"

namespace {

// Once, by the first caller: main calls it before any thread exists, as
// libcurl asks. A failure is reported by every exchange.
bool _global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Far above any real reply; more than this is a failure of the exchange
// rather than a way to exhaust the tool's memory.
constexpr size_t MAX_REPLY_BYTES = 64u << 20;

struct _Exchange {
  std::string body;
  std::string reason;
  bool too_large = false;
  // The request was not sent on the connection made, and why.
  bool refused = false;
  std::string refusal;
};

std::string _host_port(const char* ip, int port) {
  std::string host = ip;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Runs once the connection is made, before a byte of the request is sent.
// Any local user can listen on the node's port before the node does; the
// request carries the credentials, so it goes only to a program of our own
// user or of root. An owner that cannot be learned counts as a stranger.
int _on_connected(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto* exchange = static_cast<_Exchange*>(user);
  exchange->refused = true;
  try {
    std::string where = _host_port(server_ip, server_port);
    try {
      uid_t owner = server_side_owner(server_ip, server_port, local_ip, local_port);
      static const uid_t OWN_UID = ::getuid();
      if (owner == OWN_UID || owner == 0) {
        exchange->refused = false;
        return CURL_PREREQFUNC_OK;
      }
      exchange->refusal = "el puerto " + where + " lo ocupa un programa de otro usuario (uid " +
                          std::to_string(owner) + "); no se le envían las credenciales.";
    } catch (const std::exception& e) {
      exchange->refusal = "no se pudo saber de quién es el programa que ocupa el puerto " + where + " (" +
                          e.what() + "); no se le envían las credenciales.";
    }
  } catch (...) {
    // Out of memory for the text: _post says it in a fixed one.
  }
  return CURL_PREREQFUNC_ABORT;
}

size_t _on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<_Exchange*>(user);
  size_t bytes = size * count;
  if (exchange->body.size() + bytes > MAX_REPLY_BYTES) {
    exchange->too_large = true;
    return 0;
  }
  exchange->body.append(data, bytes);
  return bytes;
}

// libcurl does not expose the reason phrase: take it from the status line.
size_t _on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<_Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->reason.clear();
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view reason = line.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      exchange->reason = reason;
    }
  }
  return size * count;
}

struct _CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct _ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct _Reply {
  long status = 0;
  std::string reason;
  std::string body;
};

enum class _Failure { none, no_connection, other };

// One POST on a fresh handle and connection: no signals, no proxy, explicit
// connect and total limits.
_Failure _post(const std::string& url, const std::string& body, std::chrono::milliseconds limit,
               _Reply& reply, std::string& cause) {
  if (!_global_init_ok()) {
    cause = "no se pudo iniciar el cliente HTTP (curl_global_init)";
    return _Failure::other;
  }
  std::unique_ptr<CURL, _CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    cause = "no se pudo iniciar el cliente HTTP";
    return _Failure::other;
  }
  std::unique_ptr<curl_slist, _ListDeleter> headers;
  auto add_header = [&](const std::string& header) {
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  };
  add_header("content-type: application/json");
  add_header("Authorization: " + AUTH_HEADER_VALUE());
  add_header("Expect:");

  _Exchange exchange;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // A wallet named "." or ".." must reach its own endpoint: without this,
  // libcurl resolves the dot segment and the call goes to another endpoint.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &_on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &_on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &_on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &exchange);

  CURLcode code = curl_easy_perform(h);
  if (exchange.refused) {
    cause = !exchange.refusal.empty() ? std::move(exchange.refusal)
                                      : "no se pudo comprobar de quién es el programa que ocupa el puerto del nodo; "
                                        "no se le envían las credenciales.";
    return _Failure::other;
  }
  if (code != CURLE_OK) {
    cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (exchange.too_large) cause = "la respuesta del nodo supera los 64 MiB";
    curl_off_t connected = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    bool never_connected = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                           (code == CURLE_OPERATION_TIMEDOUT && connected == 0);
    return never_connected ? _Failure::no_connection : _Failure::other;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.reason = std::move(exchange.reason);
  reply.body = std::move(exchange.body);
  return _Failure::none;
}

}  // namespace

void rpc_global_init() { (void)_global_init_ok(); }

RpcOutcome call_rpc_outcome(const std::string& method, const ojson& params, const std::string& wallet_name) {
  std::string url = wallet_name.empty() ? RPC_URL() : wallet_endpoint(wallet_name);
  _Reply reply;
  std::string cause;
  switch (_post(url, build_request_body(method, params), duration_of(Pause::rpc_call), reply, cause)) {
    case _Failure::no_connection: return {std::nullopt, Absence::no_connection, 0};
    case _Failure::other: throw RpcExchangeError("Fallo de comunicación con el nodo: " + cause);
    case _Failure::none: break;
  }
  ReplyOutcome outcome = classify_reply(reply.status, reply.reason, reply.body);
  if (auto* value = std::get_if<ReplyValue>(&outcome)) return {std::move(value->value), Absence::null_result, 0};
  if (auto* http = std::get_if<ReplyHttpError>(&outcome)) {
    show_error("Error RPC", http->dialog_text);
    return {std::nullopt, Absence::http_error, reply.status};
  }
  if (auto* failure = std::get_if<ReplyRpcFailure>(&outcome)) throw RpcError(failure->text, failure->code);
  throw RpcExchangeError(std::get<ReplyOtherFailure>(outcome).text);
}

std::optional<ojson> call_rpc(const std::string& method, const ojson& params, const std::string& wallet_name) {
  return call_rpc_outcome(method, params, wallet_name).value;
}

std::string absence_text(const RpcOutcome& outcome) {
  if (outcome.value) return "";
  switch (outcome.absence) {
    case Absence::no_connection: return "el nodo no respondió";
    case Absence::http_error: return "el nodo respondió con el estado HTTP " + std::to_string(outcome.http_status);
    case Absence::null_result: break;
  }
  return "";
}

std::optional<std::string> send_stop_request() {
  ojson body = ojson::object();
  body["jsonrpc"] = "2.0";
  body["id"] = "shutdown";
  body["method"] = "stop";
  _Reply reply;
  std::string cause;
  if (_post(RPC_URL(), write_json_ascii(body), duration_of(Pause::stop_request), reply, cause) !=
      _Failure::none) {
    throw RpcExchangeError(cause);
  }
  if (reply.status < 200 || reply.status > 299) {
    std::string reason = standard_reason(reply.status);
    return "HTTP " + std::to_string(reply.status) + (reason.empty() ? "" : " " + reason);
  }
  // A node still loading answers 200 with an error object: it has not taken
  // the request, and will go on running.
  ReplyOutcome outcome = classify_reply(reply.status, reply.reason, reply.body);
  if (std::holds_alternative<ReplyValue>(outcome)) return std::nullopt;
  if (auto* failure = std::get_if<ReplyRpcFailure>(&outcome)) return failure->text;
  return std::get<ReplyOtherFailure>(outcome).text;
}
