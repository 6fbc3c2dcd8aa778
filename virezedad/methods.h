// The JSON-RPC methods: a table from method name to handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace virezedad {

struct node;

struct rpc_call {
  const nlohmann::ordered_json& params;      // always an array
  const std::optional<std::string>& wallet;  // set for /wallet/<name>
};

using rpc_method = nlohmann::ordered_json (*)(node& state, const rpc_call& call);

const std::map<std::string, rpc_method, std::less<>>& rpc_methods();

// Warm-up check, lookup and call. Throws rpc_error (-28 in warm-up, -32601 unknown method).
nlohmann::ordered_json call_method(node& state, std::string_view method, const rpc_call& call);

}  // namespace virezedad
