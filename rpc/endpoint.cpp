/*
 * Keeps the node's base URL behind a mutex and builds wallet URLs from it. Readers get a copy, so
 * a later set_rpc_url leaves URLs already handed out unchanged.
 */
#include "rpc/wire.h"

#include <mutex>

namespace {

std::mutex URL_MUTEX;
std::string NODE_URL = std::string("http://") + RPC_HOST + ":" + std::to_string(RPC_PORT) + "/";

}  // namespace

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
  // Unsigned, so that a byte above 0x7F gives a shift result of 0 to 15 and not a negative index
  // into HEX.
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
  // The base must end in "/", as nothing is inserted here.
  return RPC_URL() + "wallet/" + percent_encode_path_segment(wallet_name);
}
