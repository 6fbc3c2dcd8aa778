#pragma once
// What goes over the wire and what comes back, without any I/O: the request
// body, the reading of a reply and the path encoding of a wallet's name. The
// client behind rpc/rpc.h and the fuzz targets use it; callers of the node
// need only rpc/rpc.h.
#include <optional>
#include <string>
#include <variant>

#include "rpc/rpc.h"

// The request body: one line, ", " and ": " separators, plain ASCII with
// lower-case \u escapes.
std::string build_request_body(const std::string& method, const ojson& params);
std::string write_json_ascii(const ojson& value);

// What a reply means, before anything is shown.
struct ReplyValue { std::optional<ojson> value; };
struct ReplyHttpError { std::string dialog_text; };
struct ReplyRpcFailure { std::string text; ojson code; };
struct ReplyOtherFailure { std::string text; };
using ReplyOutcome = std::variant<ReplyValue, ReplyHttpError, ReplyRpcFailure, ReplyOtherFailure>;
ReplyOutcome classify_reply(long status, const std::string& reason, const std::string& body);

// Every byte but letters, digits and "-._~" percent-encoded (wallet_endpoint).
std::string percent_encode_path_segment(const std::string& segment);
