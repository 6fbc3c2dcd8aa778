// The RPC server on a loopback port of its own, with a node behind it, for tests that talk
// HTTP to it over real sockets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin_client.h"
#include "standin_node.h"
#include "virezedad/http_server.h"

namespace standin {

using namespace std::chrono_literals;

inline const std::string GETBLOCKCOUNT = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})";
// A call that reads the chain's file, so it runs on a worker (getblockcount is answered on the loop).
inline const std::string GETBLOCKCHAININFO = R"({"jsonrpc":"2.0","id":1,"method":"getblockchaininfo"})";

class StandinHttp : public ::testing::Test {
 protected:
  void SetUp() override { start(easy_mining()); }
  void TearDown() override { stop(); }

  void start(virezedad::node_settings settings, const std::string& subdirectory = "") {
    node_ = open_node(dir_.path / subdirectory, settings);
    server_ = virezedad::start_rpc_server(*node_, 0, limits_);
    port_ = virezedad::rpc_server_port(*server_);
  }
  // As the node does at shutdown.
  void stop() {
    if (!server_) return;
    node_->stopping = true;
    virezedad::stop_rpc_server(*server_);
    server_.reset();
  }

  std::optional<raw_reply> call(raw_connection& connection, const std::string& body,
                                const std::string& target = "/") {
    if (!connection.send(http_request(body, GOOD_AUTH, target))) return std::nullopt;
    return connection.read_reply();
  }
  // A node whose blocks are out of reach, with `count` mining calls that run until it stops, each
  // on its own connection.
  std::vector<std::unique_ptr<raw_connection>> start_endless_miners(int count) {
    stop();
    virezedad::node_settings hard;
    hard.mining.difficulty = 1e18;
    hard.mining.cooldown_seconds = 0;
    start(hard, "hard");
    result_of(*node_, "createwallet", {"miner"});
    const std::string address = result_of(*node_, "getnewaddress", json::array(), "/wallet/miner");
    const json mine = {{"jsonrpc", "2.0"}, {"id", "m"}, {"method", "generatetoaddress"},
                       {"params", {1, address, 1'000'000'000'000LL}}};
    std::vector<std::unique_ptr<raw_connection>> miners;
    for (int i = 0; i < count; ++i) {
      miners.push_back(std::make_unique<raw_connection>(port_));
      miners.back()->send(http_request(mine.dump(), GOOD_AUTH));
    }
    return miners;
  }
  // An honest call on a new connection, as the tool makes it.
  void expect_honest_call_answered() {
    raw_connection connection(port_);
    const auto reply = call(connection, GETBLOCKCOUNT);
    ASSERT_TRUE(reply) << "no reply to an honest call";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body)["result"], 0);
  }

  static virezedad::server_limits short_limits() {
    virezedad::server_limits limits;
    limits.idle = 3s;
    limits.head = 1s;
    limits.body = 1s;
    limits.write = 5s;
    limits.linger = 300ms;
    limits.failed_login_delay = 0ms;
    return limits;
  }

  temp_dir dir_;
  virezedad::server_limits limits_ = short_limits();
  std::unique_ptr<virezedad::node> node_;
  std::shared_ptr<virezedad::rpc_server> server_;
  int port_ = 0;
};

}  // namespace standin
