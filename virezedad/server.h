// The JSON-RPC side of the node: Basic auth and the envelope around a call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace virezedad {

struct node;

// "Basic <base64 user:password>" (the scheme in any case) compared in constant time; anything malformed is false.
bool check_basic_auth(std::string_view authorization, std::string_view user, std::string_view password);

struct http_reply {
  int status;
  std::string body;  // empty for 401 and 404
};

// One POST. target is the raw request target ("/" or "/wallet/<percent-encoded name>").
// 401 without valid credentials, 404 for other paths. JSON-RPC 2.0 requests always get 200;
// legacy (no "jsonrpc": "2.0") errors get 500. A body that is not JSON gets a JSON-RPC 2.0
// error (-32700, id null) with 200, as its version is unknown; so does a request that is not
// an object (-32600). A batch (an array of requests) gets the array of their replies with 200.
// Notifications (2.0 without an id) get no reply: 204 and no body when nothing else is answered.
// A batch's members after its reply text passed max_batch_reply_bytes, or after the node began
// shutting down, are not run: each gets an error (-7 or -1) instead.
inline constexpr std::size_t DEFAULT_MAX_BATCH_REPLY_BYTES = 16 << 20;
http_reply handle_rpc_post(node& state, std::string_view target, std::string_view authorization,
                           std::string_view body, std::size_t max_batch_reply_bytes = DEFAULT_MAX_BATCH_REPLY_BYTES);

// What a body asks for, as the RPC server schedules it: a single request (not a batch) for an
// immediate or a long-running method (see rpc_method), a batch that holds a "stop" (urgent:
// never held), or anything else. A body past 4 KiB is read only when it names "stop", so
// deciding costs little whatever the body.
enum class request_kind { immediate, long_running, urgent, other };
request_kind classify_request(std::string_view body);

}  // namespace virezedad
