// The stand-in node's request handling: handle_rpc_post with a fuzzed request
// target, Authorization header and body, on a node in a temporary directory,
// and check_basic_auth with fuzzed credentials.
//
// Checks: no crash; every Authorization that is not "Basic" (in any case),
// blanks and the canonical Base64 of "user:password" (blanks may follow) gets
// 401, with an empty body; the right one never does; any user and password are
// accepted in their canonical header and refused for other credentials; a
// reply is 200, 204, 401, 404 or 500; a 200 or 500 carries one JSON object (an
// array of them for a batch) and a newline, a 204 nothing.
//
// Mining cannot take long here: the node is marked as stopping, which ends
// generatetoaddress before its first try, after its parameters are checked.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "virezedad/node.h"
#include "virezedad/server.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const virezedad::rpc_settings RPC{"alice", "pa:ss#word", 0};

fs::path DATA_DIR;
std::unique_ptr<virezedad::node> NODE;
unsigned long INPUTS = 0;

void _require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_standin_request: %s\n", what);
    std::abort();
  }
}

std::string _base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= count ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// "Basic" in any case, one or more blanks, the canonical Base64 of user:password, blanks.
bool _well_formed(std::string_view authorization, const std::string& user, const std::string& password) {
  if (authorization.size() < 6 || ::strncasecmp(authorization.data(), "basic ", 6) != 0) return false;
  authorization.remove_prefix(6);
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  while (!authorization.empty() && authorization.back() == ' ') authorization.remove_suffix(1);
  return authorization == _base64(user + ":" + password);
}

void _open_node() {
  NODE.reset();
  std::error_code ignored;
  fs::remove_all(DATA_DIR, ignored);
  virezedad::node_settings settings;
  settings.mining.cooldown_seconds = 0;
  NODE = std::make_unique<virezedad::node>(DATA_DIR / "testnet3", RPC, settings);
  NODE->stopping = true;
}

// Wallets and log lines pile up over a long run: start again from an empty
// directory now and then.
void _keep_node_small() {
  if (++INPUTS % 256 != 0) return;
  std::error_code ignored;
  const auto log_size = fs::file_size(DATA_DIR / "testnet3" / "debug.log", ignored);
  size_t wallets = 0;
  for (auto it = fs::directory_iterator(DATA_DIR / "testnet3" / "wallets", ignored);
       it != fs::directory_iterator() && wallets <= 64; ++it)
    ++wallets;
  if (wallets > 64 || log_size > (8u << 20)) _open_node();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "fuzz_standin.XXXXXX").string();
  _require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  DATA_DIR = pattern;
  std::atexit([] {
    NODE.reset();
    std::error_code ignored;
    fs::remove_all(DATA_DIR, ignored);
  });
  _open_node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _keep_node_small();
  FuzzedDataProvider input(data, size);
  const int target_kind = input.ConsumeIntegralInRange(0, 2);
  const int auth_kind = input.ConsumeIntegralInRange(0, 3);

  std::string target = input.ConsumeRandomLengthString(64);
  if (target_kind == 0) target = "/" + target;
  else if (target_kind == 1) target = "/wallet/" + target;

  const std::string good = "Basic " + _base64(RPC.user + ":" + RPC.password);
  std::string authorization = input.ConsumeRandomLengthString(96);
  if (auth_kind == 0) {
    authorization = good;
  } else if (auth_kind == 1) {
    authorization = "Basic " + authorization;
  } else if (auth_kind == 2 && !authorization.empty()) {
    // One byte of the right header changed, inserted or removed.
    std::string changed = good;
    const size_t at = static_cast<unsigned char>(authorization[0]) % (good.size() + 1);
    if (authorization.size() == 1) changed.erase(std::min(at, changed.size() - 1), 1);
    else if (at < good.size() && authorization.size() == 2) changed[at] = authorization[1];
    else changed.insert(at, authorization.substr(1, 1));
    authorization = changed;
  }

  // check_basic_auth with credentials of any bytes.
  const std::string user = input.ConsumeRandomLengthString(24);
  const std::string password = input.ConsumeRandomLengthString(24);
  _require(virezedad::check_basic_auth("Basic " + _base64(user + ":" + password), user, password),
           "the canonical header of any user and password is accepted");
  if (user + ":" + password != RPC.user + ":" + RPC.password)
    _require(!virezedad::check_basic_auth("Basic " + _base64(user + ":" + password), RPC.user, RPC.password),
             "other credentials are refused");

  const std::string body = input.ConsumeRemainingBytesAsString();
  const bool accepted = virezedad::check_basic_auth(authorization, RPC.user, RPC.password);
  _require(accepted == _well_formed(authorization, RPC.user, RPC.password),
           "only \"Basic\", blanks and the canonical Base64 of the credentials is accepted");

  const virezedad::http_reply reply = virezedad::handle_rpc_post(*NODE, target, authorization, body);
  _require((reply.status == 401) == !accepted, "401 exactly when the Authorization is not the right one");
  _require(reply.status == 200 || reply.status == 204 || reply.status == 401 || reply.status == 404 ||
               reply.status == 500,
           "status 200, 204, 401, 404 or 500");
  if (reply.status == 204 || reply.status == 401 || reply.status == 404) {
    _require(reply.body.empty(), "204, 401 and 404 have no body");
    return 0;
  }
  _require(!reply.body.empty() && reply.body.back() == '\n', "a reply body ends with a newline");
  const json parsed = json::parse(reply.body, nullptr, false);
  _require(!parsed.is_discarded() && (parsed.is_object() || (parsed.is_array() && reply.status == 200)),
           "a reply body is one JSON object, or an array of them with 200");
  for (const json& one : parsed.is_array() ? parsed : json::array({parsed})) {
    _require(one.is_object() && (one.contains("result") || one.contains("error")),
             "a reply has \"result\" or \"error\"");
  }
  if (reply.status == 500) _require(parsed["error"].is_object(), "500 only for an error");
  return 0;
}
