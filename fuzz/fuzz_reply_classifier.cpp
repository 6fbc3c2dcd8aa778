// classify_reply on any status, reason phrase and body.
//
// Input: two bytes of status (big-endian, taken modulo 1000 as libcurl's
// codes are), one byte giving the reason phrase's length, the reason, and the
// rest as the body.
//
// Checks: no crash; an HTTP error status always gives the error dialog's
// text; an RPC failure always reads "Error RPC: {message} (Código: {code})"
// and carries the reply's code; a value is the reply's "result".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "rpc/rpc.h"
#include "rpc/wire.h"

namespace {

void _require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_reply_classifier: %s\n", what);
    std::abort();
  }
}

bool _starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool _ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The body as the client reads it, or nothing when it is not JSON.
std::optional<ojson> _parsed(const std::string& body) {
  ojson parsed = ojson::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const long status = ((static_cast<long>(data[0]) << 8) | data[1]) % 1000;
  const size_t reason_size = std::min<size_t>(data[2], size - 3);
  const std::string reason(reinterpret_cast<const char*>(data + 3), reason_size);
  const std::string body(reinterpret_cast<const char*>(data + 3 + reason_size), size - 3 - reason_size);

  const ReplyOutcome outcome = classify_reply(status, reason, body);

  const bool http_error = status < 200 || status > 299;
  _require(http_error == std::holds_alternative<ReplyHttpError>(outcome), "HTTP error status <-> ReplyHttpError");
  if (const auto* http = std::get_if<ReplyHttpError>(&outcome)) {
    if (status == 401) {
      _require(http->dialog_text == "Error 401: Autenticación Fallida. Revisa credenciales.", "401 text");
    } else {
      const std::string prefix = "Error HTTP " + std::to_string(status) + ": ";
      _require(_starts_with(http->dialog_text, prefix), "HTTP error text prefix");
      if (!reason.empty()) _require(http->dialog_text == prefix + reason, "HTTP error text carries the reason");
    }
    return 0;
  }

  // Parsed here only once the client accepted the body: a nesting it refuses
  // could be too deep for an unguarded parse.
  if (const auto* failure = std::get_if<ReplyRpcFailure>(&outcome)) {
    const std::optional<ojson> reply = _parsed(body);
    const std::string& text = failure->text;
    _require(_starts_with(text, "Error RPC: "), "RPC failure text starts with \"Error RPC: \"");
    _require(text.find(" (Código: ") != std::string::npos, "RPC failure text holds \" (Código: \"");
    _require(_ends_with(text, ")"), "RPC failure text ends with \")\"");
    _require(reply && reply->is_object() && reply->contains("error") && (*reply)["error"].is_object(),
             "RPC failure only for an \"error\" object");
    const ojson& error = (*reply)["error"];
    _require(failure->code == (error.contains("code") ? error["code"] : ojson()), "RPC failure code");
    if (error.contains("message") && error["message"].is_string()) {
      _require(_starts_with(text, "Error RPC: " + error["message"].get<std::string>() + " (Código: "),
               "RPC failure text carries the message");
    }
    return 0;
  }

  if (const auto* value = std::get_if<ReplyValue>(&outcome)) {
    const std::optional<ojson> reply = _parsed(body);
    _require(reply && reply->is_object() && reply->contains("result"), "a value only from a reply with \"result\"");
    const ojson& result = (*reply)["result"];
    _require(value->value ? *value->value == result : result.is_null(), "the value is the reply's result");
    (void)value_text(value->value);
    return 0;
  }

  _require(!std::get<ReplyOtherFailure>(outcome).text.empty(), "other failures have a text");
  return 0;
}
