#include "virezedad/server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "virezedad/methods.h"
#include "virezedad/node.h"
#include "virezedad/rpc_error.h"

namespace virezedad {
namespace {

using json = nlohmann::ordered_json;

// Strict: a length that is not a multiple of 4, a foreign character, a misplaced '=' or
// bits set after the last whole byte fails.
std::optional<std::string> _base64_decode(std::string_view text) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    const auto value = ALPHABET.find(text[i]);
    if (padding || value == std::string_view::npos) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xff);
    }
  }
  // The bits left over before the padding are zero in the one canonical form.
  if ((accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// '+' stays '+': this decodes a path, not a form.
std::optional<std::string> _percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int value = 0;
    for (const char c : text.substr(i + 1, 2)) {
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto digit = std::string_view("0123456789abcdef").find(lower);
      if (digit == std::string_view::npos) return std::nullopt;
      value = value * 16 + static_cast<int>(digit);
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Deeper than any real request. Copying or writing out a value recurses once per
// level, so a deeper body is refused while it is read, as a body that is not JSON.
constexpr int MAX_JSON_DEPTH = 512;
// Object members in the whole request, far more than any real one has. An ordered object
// finds a key by looking at every key before it, so reading n members costs n²/2 string
// comparisons: this bound keeps that near 8 million.
constexpr std::size_t MAX_JSON_MEMBERS = 4096;
// Values in the whole request (each array, object, string, number, true, false and null).
// Each costs tens of bytes in the parsed tree and a reply of its own in a batch, so 4 MiB of
// "[[],[],..." would cost over 100 MiB; this keeps a request's tree near a MiB beside its text.
constexpr std::size_t MAX_JSON_VALUES = 16384;
struct _refused_shape {};

// The request, or a discarded value when the body is not JSON, nests too deep or holds too
// many members or values. The limits are checked while it is read, before the tree is whole.
json _parse_request(std::string_view body) {
  std::size_t members = 0, values = 0;
  try {
    return json::parse(
        body,
        [&members, &values](int depth, json::parse_event_t event, json&) {
          if (depth > MAX_JSON_DEPTH) throw _refused_shape{};
          if (event == json::parse_event_t::key && ++members > MAX_JSON_MEMBERS) throw _refused_shape{};
          const bool value = event == json::parse_event_t::value || event == json::parse_event_t::array_start ||
                             event == json::parse_event_t::object_start;
          if (value && ++values > MAX_JSON_VALUES) throw _refused_shape{};
          return true;
        },
        false);
  } catch (const _refused_shape&) {
    return json(json::value_t::discarded);
  }
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> _sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  return hash;
}

// Method names are caller text: keep each log entry on one line.
std::string _printable(std::string_view text) {
  std::string out(text.substr(0, 100));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string _dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

json _success(bool v2, const json& id, json result) {
  if (v2) return {{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
  return {{"result", std::move(result)}, {"error", nullptr}, {"id", id}};
}

json _failure(bool v2, const json& id, int code, const std::string& message) {
  const json error = {{"code", code}, {"message", message}};
  if (v2) return {{"jsonrpc", "2.0"}, {"error", error}, {"id", id}};
  return {{"result", nullptr}, {"error", error}, {"id", id}};
}

struct _target {
  std::optional<std::string> wallet;
  bool bad_wallet_path = false;
};

struct _answer {
  json body;                     // discarded for a notification: nothing is sent back
  bool legacy_failure = false;   // a failed call without "jsonrpc": "2.0" (HTTP 500 when alone)
};

// One request, alone or in a batch.
_answer _answer_request(node& state, const json& request, const _target& target) {
  if (!request.is_object()) return {_failure(true, nullptr, RPC_INVALID_REQUEST, "Invalid Request")};
  const auto version = request.find("jsonrpc");
  const bool v2 = version != request.end() && *version == "2.0";
  const auto id_member = request.find("id");
  const json id = id_member != request.end() ? *id_member : json(nullptr);
  // A 2.0 request without an id is a notification: it runs, but nothing is sent back, not
  // even its failure, unless the request itself is malformed.
  const bool notification = v2 && id_member == request.end();
  try {
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string())
      throw rpc_error(RPC_INVALID_REQUEST, "Method must be a string");
    const auto params = request.find("params");
    const bool no_params = params == request.end() || params->is_null();
    if (!no_params && !params->is_array() && !params->is_object())
      throw rpc_error(RPC_INVALID_REQUEST, "Params must be an array or an object");
    if (target.bad_wallet_path) throw rpc_error(RPC_INVALID_PARAMETER, "Invalid wallet name");
    const std::string& name = method->get_ref<const std::string&>();
    state.log.write("ThreadRPCServer method=" + _printable(name) + " user=" + _printable(state.rpc.user));
    json result = call_method(state, name, {no_params ? json::array() : *params, target.wallet});
    if (notification) return {json(json::value_t::discarded)};
    return {_success(v2, id, std::move(result))};
  } catch (const rpc_error& e) {
    if (notification && e.code != RPC_INVALID_REQUEST) return {json(json::value_t::discarded)};
    return {_failure(v2, id, e.code, e.what()), !v2};
  } catch (const std::exception& e) {
    if (notification) return {json(json::value_t::discarded)};
    // A failure of the node itself (disk, database): the caller gets its text, the node lives on.
    return {_failure(v2, id, RPC_INTERNAL_ERROR, e.what()), !v2};
  }
}

// A request of a batch that is not run: its failure, or nothing for a notification.
json _not_run(const json& request, int code, const std::string& message) {
  if (!request.is_object()) return _failure(true, nullptr, RPC_INVALID_REQUEST, "Invalid Request");
  const auto version = request.find("jsonrpc");
  const bool v2 = version != request.end() && *version == "2.0";
  const auto id = request.find("id");
  if (v2 && id == request.end()) return json(json::value_t::discarded);
  return _failure(v2, id != request.end() ? *id : json(nullptr), code, message);
}

// The requests of a batch run one after the other; the replies keep their order, and
// notifications have none. A batch of notifications only gets 204 and no body. Each reply is
// written out as soon as it is made, so the batch holds one parsed reply at a time; once the
// text passes max_reply_bytes, or the node is shutting down, the rest are answered without
// being run.
http_reply _answer_batch(node& state, const json& batch, const _target& target, std::size_t max_reply_bytes) {
  if (batch.empty()) return {200, _dump(_failure(true, nullptr, RPC_INVALID_REQUEST, "Invalid Request"))};
  std::string text = "[";
  bool any = false;
  for (const json& request : batch) {
    json reply;
    if (state.stopping)
      reply = _not_run(request, RPC_MISC_ERROR, "Shutting down");
    else if (text.size() > max_reply_bytes)
      reply = _not_run(request, RPC_OUT_OF_MEMORY, "Batch reply too large: send this request again");
    else
      reply = _answer_request(state, request, target).body;
    if (reply.is_discarded()) continue;
    if (any) text += ',';
    text += reply.dump(-1, ' ', false, json::error_handler_t::replace);
    any = true;
  }
  if (!any) return {204, ""};
  text += "]\n";
  return {200, std::move(text)};
}

// Whether a request is a call of "stop".
bool _is_stop(const json& request) {
  if (!request.is_object()) return false;
  const auto method = request.find("method");
  return method != request.end() && *method == "stop";
}

}  // namespace

request_kind classify_request(std::string_view body) {
  // A large body is read whole on the loop thread only when it may hold a "stop" (a long id,
  // leading blanks, a batch), so that "stop" is never held behind other calls.
  if (body.size() > 4096 && body.find("stop") == std::string_view::npos) return request_kind::other;
  const json request = _parse_request(body);
  if (request.is_array())
    return std::any_of(request.begin(), request.end(), _is_stop) ? request_kind::urgent : request_kind::other;
  if (!request.is_object()) return request_kind::other;
  const auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return request_kind::other;
  const auto found = rpc_methods().find(method->get_ref<const std::string&>());
  if (found == rpc_methods().end()) return request_kind::other;
  if (found->second.immediate) return request_kind::immediate;
  return found->second.long_running ? request_kind::long_running : request_kind::other;
}

bool check_basic_auth(std::string_view authorization, std::string_view user, std::string_view password) {
  // Schemes are case-insensitive: "basic" and "BASIC" are the same scheme.
  constexpr std::string_view SCHEME = "basic ";
  if (authorization.size() < SCHEME.size() ||
      ::strncasecmp(authorization.data(), SCHEME.data(), SCHEME.size()) != 0)
    return false;
  authorization.remove_prefix(SCHEME.size());
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  while (!authorization.empty() && authorization.back() == ' ') authorization.remove_suffix(1);
  const auto credentials = _base64_decode(authorization);
  if (!credentials || credentials->find(':') == std::string::npos) return false;
  // Comparing digests keeps the time independent of where, and whether, the lengths differ.
  const auto given = _sha256(*credentials);
  const auto expected = _sha256(std::string(user) + ":" + std::string(password));
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

http_reply handle_rpc_post(node& state, std::string_view target, std::string_view authorization,
                           std::string_view body, std::size_t max_batch_reply_bytes) {
  if (!check_basic_auth(authorization, state.rpc.user, state.rpc.password)) return {401, ""};
  const std::string_view path = target.substr(0, target.find('?'));
  _target called;
  if (path.starts_with("/wallet/")) {
    called.wallet = _percent_decode(path.substr(8));
    called.bad_wallet_path = !called.wallet;
  } else if (path != "/") {
    return {404, ""};
  }

  const json request = _parse_request(body);
  if (request.is_discarded()) return {200, _dump(_failure(true, nullptr, RPC_PARSE_ERROR, "Parse error"))};
  if (request.is_array()) return _answer_batch(state, request, called, max_batch_reply_bytes);
  const _answer answer = _answer_request(state, request, called);
  if (answer.body.is_discarded()) return {204, ""};
  return {answer.legacy_failure ? 500 : 200, _dump(answer.body)};
}

}  // namespace virezedad
