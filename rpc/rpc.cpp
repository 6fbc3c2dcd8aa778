#include "rpc/rpc.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "app/dialogs.h"
#include "app/durations.h"

namespace {

// Far above any real reply; more than this is a failure of the exchange
// rather than a way to exhaust the tool's memory.
constexpr size_t MAX_REPLY_BYTES = 64u << 20;
// Far deeper than any real reply. Copying and writing a value recurse once per
// level, so a reply nested without bound would overflow the stack.
constexpr int MAX_REPLY_DEPTH = 256;
struct _TooDeep {};

std::mutex URL_MUTEX;
std::string NODE_URL = "http://127.0.0.1:17870/";

struct _Exchange {
  std::string body;
  std::string reason;
  bool too_large = false;
};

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

  CURLcode code = curl_easy_perform(h);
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


std::string _member_text(const ojson& object, const char* name, const char* fallback) {
  auto found = object.find(name);
  if (found == object.end()) return fallback;
  if (found->is_string()) return found->get<std::string>();
  return found->dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Finds the text of the reply's error "code" as the node wrote it. The reader
// keeps an integer beyond 64 bits only as the nearest double, whose text
// loses the digits; this second pass over the body keeps them.
class _CodeLexeme : public nlohmann::json_sax<ojson> {
 public:
  std::string lexeme;  // of the last top-level "error" object's "code", when a number

  bool null() override { return value(""); }
  bool boolean(bool) override { return value(""); }
  bool number_integer(number_integer_t) override { return value(""); }
  bool number_unsigned(number_unsigned_t) override { return value(""); }
  bool number_float(number_float_t, const string_t& text) override { return value(text); }
  bool string(string_t&) override { return value(""); }
  bool binary(binary_t&) override { return value(""); }
  bool start_object(std::size_t) override {
    if (depth_ == 1) in_error_ = key_ == "error";
    ++depth_;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override { return leave(); }
  bool key(string_t& name) override {
    if (depth_ <= 2) key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(const std::string& text) {
    if (depth_ == 2 && in_error_ && key_ == "code") lexeme = text;
    return true;
  }
  bool leave() {
    if (--depth_ == 1) in_error_ = false;
    return true;
  }
  int depth_ = 0;
  bool in_error_ = false;
  std::string key_;
};

// The error's "code" as plain text: an integer too large for the reader is
// written with the node's own digits.
std::string _code_text(const ojson& error, const std::string& body) {
  auto found = error.find("code");
  if (found != error.end() && found->is_number_float()) {
    _CodeLexeme finder;
    ojson::sax_parse(body, &finder);
    if (!finder.lexeme.empty() && finder.lexeme.find_first_of(".eE") == std::string::npos) return finder.lexeme;
  }
  return _member_text(error, "code", "N/A");
}

// The standard reason phrases, for servers whose status line carries none.
std::string _standard_reason(long status) {
  static const std::map<long, std::string> REASONS = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {413, "Payload Too Large"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto found = REASONS.find(status);
  return found == REASONS.end() ? "" : found->second;
}

}  // namespace

bool is_empty_value(const ojson& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_object() || value.is_array()) return value.empty();
  return false;
}

std::string RPC_URL() {
  std::lock_guard lock(URL_MUTEX);
  return NODE_URL;
}

void set_rpc_url(std::string url) {
  std::lock_guard lock(URL_MUTEX);
  NODE_URL = std::move(url);
}

std::string percent_encode_path_segment(const std::string& segment) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size() * 3);
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string wallet_endpoint(const std::string& wallet_name) {
  return RPC_URL() + "wallet/" + percent_encode_path_segment(wallet_name);
}

ReplyOutcome classify_reply(long status, const std::string& reason, const std::string& body) {
  if (status == 401) return ReplyHttpError{"Error 401: Autenticación Fallida. Revisa credenciales."};
  if (status >= 400 && status <= 599) {
    std::string description = reason.empty() ? _standard_reason(status) : reason;
    return ReplyHttpError{"Error HTTP " + std::to_string(status) + ": " + description};
  }
  ojson reply;
  try {
    reply = ojson::parse(body, [](int depth, ojson::parse_event_t, ojson&) {
      if (depth >= MAX_REPLY_DEPTH) throw _TooDeep{};
      return true;
    });
  } catch (const _TooDeep&) {
    return ReplyOtherFailure{"Respuesta del nodo anidada a más de " + std::to_string(MAX_REPLY_DEPTH) + " niveles."};
  } catch (const std::exception& e) {
    return ReplyOtherFailure{std::string("Respuesta del nodo no es JSON válido: ") + e.what()};
  }
  if (!reply.is_object()) return ReplyOtherFailure{"Respuesta del nodo no es un objeto JSON."};
  auto error = reply.find("error");
  if (error != reply.end() && !is_empty_value(*error)) {
    if (!error->is_object()) {
      return ReplyOtherFailure{"Respuesta del nodo con un \"error\" que no es un objeto: " +
                               error->dump(-1, ' ', false, ojson::error_handler_t::replace)};
    }
    ojson code = error->contains("code") ? (*error)["code"] : ojson();
    return ReplyRpcFailure{"Error RPC: " + _member_text(*error, "message", "Desconocido") +
                               " (Código: " + _code_text(*error, body) + ")",
                           code};
  }
  auto result = reply.find("result");
  if (result == reply.end()) return ReplyOtherFailure{"Respuesta del nodo sin \"result\"."};
  if (result->is_null()) return ReplyValue{std::nullopt};
  return ReplyValue{*result};
}

std::optional<ojson> call_rpc(const std::string& method, const ojson& params,
                              const std::string& wallet_name) {
  std::string url = wallet_name.empty() ? RPC_URL() : wallet_endpoint(wallet_name);
  _Reply reply;
  std::string cause;
  switch (_post(url, build_request_body(method, params), duration_of(Pause::rpc_call), reply, cause)) {
    case _Failure::no_connection: return std::nullopt;
    case _Failure::other: throw RpcExchangeError("Fallo de comunicación con el nodo: " + cause);
    case _Failure::none: break;
  }
  ReplyOutcome outcome = classify_reply(reply.status, reply.reason, reply.body);
  if (auto* value = std::get_if<ReplyValue>(&outcome)) return std::move(value->value);
  if (auto* http = std::get_if<ReplyHttpError>(&outcome)) {
    show_error("Error RPC", http->dialog_text);
    return std::nullopt;
  }
  if (auto* failure = std::get_if<ReplyRpcFailure>(&outcome)) throw RpcError(failure->text, failure->code);
  throw RpcExchangeError(std::get<ReplyOtherFailure>(outcome).text);
}

std::string value_text(const std::optional<ojson>& value) {
  if (!value || value->is_null()) return "None";
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, ojson::error_handler_t::replace);
}

long send_stop_request() {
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
  return reply.status;
}
