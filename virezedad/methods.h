// The JSON-RPC methods: a table from method name to handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace virezedad {

struct node;

struct rpc_call {
  // An array; call_method also takes an object naming them and puts them in the method's order.
  const nlohmann::ordered_json& params;
  const std::optional<std::string>& wallet;  // set for /wallet/<name>
};

using rpc_handler = nlohmann::ordered_json (*)(node& state, const rpc_call& call);

struct rpc_method {
  rpc_handler handler;
  std::vector<std::string_view> parameters;  // their names, in order
  // Answered from memory, waiting on no lock another call holds for long, on no file and on
  // no mining: the RPC server runs it on its loop thread instead of handing it to a worker.
  bool immediate = false;
  // Runs until its tries are spent (mining): such calls may fill every worker, while the others
  // share a few, so many calls that each build a large reply cannot all hold one at once.
  bool long_running = false;
};

const std::map<std::string, rpc_method, std::less<>>& rpc_methods();

// Warm-up check, lookup and call. Throws rpc_error (-28 in warm-up, -32601 unknown method,
// -8 for a parameter named that the method does not have).
nlohmann::ordered_json call_method(node& state, std::string_view method, const rpc_call& call);

}  // namespace virezedad
