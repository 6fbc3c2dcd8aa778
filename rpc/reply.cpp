#include "rpc/wire.h"

#include <map>

namespace {

// Far deeper than any real reply. Copying and writing a value recurse once per
// level, so a reply nested without bound would overflow the stack.
constexpr int MAX_REPLY_DEPTH = 256;

// Whether the JSON text nests lists and objects more than `limit` levels
// deep (text inside strings aside). Checked before reading rather than by a
// reader's callback: nlohmann 3.11's callback reader looks through the whole
// enclosing list at the end of every object in it, so a list of n objects
// (a listing of many wallets) costs n² steps.
bool _nests_deeper_than(const std::string& body, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t at = 0; at < body.size(); ++at) {
    const char c = body[at];
    if (in_string) {
      if (c == '\\')
        ++at;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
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

}  // namespace

// The standard reason phrases, for servers whose status line carries none.
std::string standard_reason(long status) {
  static const std::map<long, std::string> REASONS = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {413, "Payload Too Large"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto found = REASONS.find(status);
  return found == REASONS.end() ? "" : found->second;
}

bool is_empty_value(const ojson& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_object() || value.is_array()) return value.empty();
  return false;
}

ReplyOutcome classify_reply(long status, const std::string& reason, const std::string& body) {
  if (status == 401) return ReplyHttpError{"Error 401: Autenticación Fallida. Revisa credenciales."};
  // Only a success status carries an answer: a redirection (the client
  // follows none) is as much a failure as a client or server error.
  if (status < 200 || status > 299) {
    std::string description = reason.empty() ? standard_reason(status) : reason;
    return ReplyHttpError{"Error HTTP " + std::to_string(status) + ": " + description};
  }
  if (_nests_deeper_than(body, MAX_REPLY_DEPTH)) {
    return ReplyOtherFailure{"Respuesta del nodo anidada a más de " + std::to_string(MAX_REPLY_DEPTH) + " niveles."};
  }
  ojson reply;
  try {
    reply = ojson::parse(body);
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

std::string value_text(const std::optional<ojson>& value) {
  if (!value || value->is_null()) return "None";
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, ojson::error_handler_t::replace);
}
