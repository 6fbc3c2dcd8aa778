// The failure a JSON-RPC caller sees: {"code": code, "message": what()}.
#pragma once

#include <stdexcept>
#include <string>

namespace virezedad {

struct rpc_error : std::runtime_error {
  rpc_error(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

// Bitcoin-style codes, because the tool's client reads them as such.
inline constexpr int RPC_MISC_ERROR = -1;
inline constexpr int RPC_WALLET_ERROR = -4;
inline constexpr int RPC_INVALID_ADDRESS_OR_KEY = -5;
inline constexpr int RPC_OUT_OF_MEMORY = -7;
inline constexpr int RPC_INVALID_PARAMETER = -8;
inline constexpr int RPC_WALLET_NOT_FOUND = -18;
inline constexpr int RPC_WALLET_NOT_SPECIFIED = -19;
inline constexpr int RPC_IN_WARMUP = -28;
inline constexpr int RPC_WALLET_ALREADY_LOADED = -35;
inline constexpr int RPC_INVALID_REQUEST = -32600;
inline constexpr int RPC_METHOD_NOT_FOUND = -32601;
inline constexpr int RPC_INTERNAL_ERROR = -32603;
inline constexpr int RPC_PARSE_ERROR = -32700;

}  // namespace virezedad
