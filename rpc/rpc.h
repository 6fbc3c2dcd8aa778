#pragma once
// The JSON-RPC client: the one way the tool calls the node.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

using ojson = nlohmann::ordered_json;

constexpr const char* RPC_HOST = "127.0.0.1";
constexpr int RPC_PORT = 17870;

// The HTTP client's process-wide set-up (curl_global_init). main calls it
// before any thread starts; only the first call does anything, and a failure
// is reported by every call_rpc.
void rpc_global_init();

// The node endpoint, "http://127.0.0.1:17870/". Tests point it elsewhere.
std::string RPC_URL();
void set_rpc_url(std::string url);
// The wallet endpoint of a name: RPC_URL, "wallet/" and the name with every
// byte but letters, digits and "-._~" percent-encoded, so a name can never
// change which endpoint the request reaches.
std::string wallet_endpoint(const std::string& wallet_name);

// The node reported a failure in the reply's "error" object. Its text is
// "Error RPC: {message} (Código: {code})".
class RpcError : public std::runtime_error {
 public:
  RpcError(const std::string& text, ojson code) : std::runtime_error(text), code_(std::move(code)) {}
  const ojson& code() const { return code_; }

 private:
  ojson code_;
};

// Any other failure of an exchange: no usable reply, or a reply of the wrong shape.
class RpcExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value, or the absent result (an HTTP error status after its dialog, no
// connection, or a null "result"). Throws RpcError or RpcExchangeError.
std::optional<ojson> call_rpc(const std::string& method, const ojson& params = ojson::array(),
                              const std::string& wallet_name = "");
// Why a call gave the absent result.
enum class Absence {
  null_result,    // a reply whose "result" is null: the node answered without a value
  http_error,     // a failing HTTP status, after its "Error RPC" dialog
  no_connection,  // no connection could be made
};
struct RpcOutcome {
  std::optional<ojson> value;
  Absence absence = Absence::null_result;  // when there is no value
  long http_status = 0;                    // with Absence::http_error
};
// call_rpc, telling why the result is absent; call_rpc gives its value.
RpcOutcome call_rpc_outcome(const std::string& method, const ojson& params = ojson::array(),
                            const std::string& wallet_name = "");
// What went wrong, for a failure text: "el nodo no respondió", "el nodo
// respondió con el estado HTTP 500"; empty for a value or a null "result".
std::string absence_text(const RpcOutcome& outcome);

// The same call by its other name; the tool's own code calls call_rpc.
inline std::optional<ojson> rpc_call(const std::string& method, const ojson& params = ojson::array(),
                                     const std::string& wallet_name = "") {
  return call_rpc(method, params, wallet_name);
}

// Null, false, 0, the empty text, the empty object and the empty list: the
// values that count as not set in an "error" member and as "no answer" where
// callers fall back to a default.
bool is_empty_value(const ojson& value);

// Python-like text of a value as the log lines show it: None, True, False,
// texts unchanged, numbers in decimal, anything else as compact JSON.
std::string value_text(const std::optional<ojson>& value);

// The stop request of the shutdown. Gives nothing when the node took it: a
// success status and a reply whose "result" came back. Otherwise gives why
// not: the status with its standard phrase ("HTTP 401 Unauthorized", never
// the node's own text), the node's error ("Error RPC: {message} (Código:
// {code})", as the node wrote them) or what was wrong with the reply. Throws
// RpcExchangeError with the cause when no reply came or none was asked for
// (the port is another user's).
std::optional<std::string> send_stop_request();
// The standard reason phrase of an HTTP status ("Unauthorized"), or empty
// for a status without one.
std::string standard_reason(long status);

// The user name and password of every call, and the Basic header built from them.
std::string AUTH_HEADER_VALUE();  // "Basic " + base64(user ":" pass)
void set_rpc_credentials(const std::string& user, const std::string& password);
