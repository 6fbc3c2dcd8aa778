// Test helpers: a temporary data directory, a node on it, and calls through handle_rpc_post.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "virezedad/node.h"
#include "virezedad/server.h"

namespace standin {

using json = nlohmann::ordered_json;

// A blank and a non-ASCII letter in the path, as a user's home folder may have.
class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "virezedad standin ñ XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::filesystem::path path;
};

inline const virezedad::rpc_settings TEST_RPC{"alice", "pa:ss#word", 0};

inline std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(size);
  return out;
}

inline std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64(user + ":" + password);
}

inline const std::string GOOD_AUTH = basic(TEST_RPC.user, TEST_RPC.password);

inline std::unique_ptr<virezedad::node> open_node(const std::filesystem::path& datadir,
                                                  virezedad::node_settings settings = {}) {
  return std::make_unique<virezedad::node>(datadir / "testnet3", TEST_RPC, settings);
}

// Settings for mining tests: every try finds a block and no cooldown, unless a test says otherwise.
inline virezedad::node_settings easy_mining(double cooldown_seconds = 0) {
  virezedad::node_settings settings;
  settings.mining.difficulty = 1;
  settings.mining.cooldown_seconds = cooldown_seconds;
  return settings;
}

// The reply body of a JSON-RPC 2.0 call, as the tool sends it.
inline json call(virezedad::node& node, const std::string& method, json params = json::array(),
                 const std::string& target = "/") {
  const json request = {{"jsonrpc", "2.0"}, {"id", "test"}, {"method", method}, {"params", params}};
  const virezedad::http_reply reply = virezedad::handle_rpc_post(node, target, GOOD_AUTH, request.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body);
}

inline json result_of(virezedad::node& node, const std::string& method, json params = json::array(),
                      const std::string& target = "/") {
  const json reply = call(node, method, params, target);
  EXPECT_FALSE(reply.contains("error")) << method << " " << params.dump() << " at " << target << ": " << reply.dump();
  return reply.contains("result") ? reply["result"] : json();
}

// The error code, or 0 when the call succeeded.
inline int error_code_of(virezedad::node& node, const std::string& method, json params = json::array(),
                         const std::string& target = "/") {
  const json reply = call(node, method, params, target);
  return reply.contains("error") ? reply["error"]["code"].get<int>() : 0;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace standin

namespace standin {

// "/wallet/<name>" percent-encoded as the tool does (curl_easy_escape keeps only -._~ and alphanumerics).
inline std::string wallet_target(const std::string& name) {
  std::string target = "/wallet/";
  for (const unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      target += static_cast<char>(c);
    } else {
      target += '%';
      target += "0123456789ABCDEF"[c >> 4];
      target += "0123456789ABCDEF"[c & 15];
    }
  }
  return target;
}

}  // namespace standin
