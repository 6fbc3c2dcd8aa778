#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <thread>

#include "standin_node.h"
#include "virezedad/bech32.h"

namespace {

using namespace standin;

TEST(StandinBech32, NewAddressesAreValidTestnetV0) {
  temp_dir dir;
  auto node = open_node(dir.path);
  result_of(*node, "createwallet", {"w"});
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string address = result_of(*node, "getnewaddress");
    const auto parts = virezedad::bech32_decode(address);  // verifies the checksum
    ASSERT_TRUE(parts) << address;
    EXPECT_EQ(parts->hrp, "tb");
    EXPECT_EQ(parts->data.front(), 0);  // witness version 0: "tb1q"
    const auto program = virezedad::decode_testnet_address(address);
    ASSERT_TRUE(program);
    EXPECT_EQ(program->size(), 20u);
    EXPECT_EQ(virezedad::encode_testnet_address(*program), address);
    seen.insert(address);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(StandinBech32, AddressTable) {
  struct test_case {
    std::string address;
    bool valid;
  };
  // BIP-173 vectors and corruptions of them.
  const std::string p2wsh = "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7";
  std::string flipped = p2wsh;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string upper = p2wsh;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::vector<test_case> cases = {
      {p2wsh, true},
      {upper, true},
      {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", false},  // mixed case
      {flipped, false},
      {p2wsh.substr(0, p2wsh.size() - 1), false},
      {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", false},  // valid, but mainnet
      {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy", true},
      {"tb1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kxxxxxx", false},
      {"tb1", false},
      {"", false},
      {"not an address", false},
      {"tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(virezedad::decode_testnet_address(c.address).has_value(), c.valid) << c.address;
  }
}

TEST(StandinMining, InvalidAddressIsMinus5) {
  temp_dir dir;
  auto node = open_node(dir.path, easy_mining());
  for (const std::string address :
       {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsy", "", "1BoatSLRHtKNngkdXEeobR76b53LETtpyT"}) {
    const json reply = call(*node, "generatetoaddress", {1, address});
    EXPECT_EQ(reply["error"], json::parse(R"({"code":-5,"message":"Invalid address"})")) << address;
  }
  EXPECT_EQ(result_of(*node, "getblockcount"), 0);
}

TEST(StandinMining, EasyBlocksPayTheWalletAndPersist) {
  temp_dir dir;
  std::string best, address, other;
  {
    auto node = open_node(dir.path, easy_mining());
    result_of(*node, "createwallet", {"miner"});
    result_of(*node, "createwallet", {"bystander"});
    address = result_of(*node, "getnewaddress", json::array(), "/wallet/miner");
    other = result_of(*node, "getnewaddress", json::array(), "/wallet/bystander");
    const json first = result_of(*node, "generatetoaddress", {1, address});
    ASSERT_EQ(first.size(), 1u);
    const json more = result_of(*node, "generatetoaddress", {2, address, 1});
    ASSERT_EQ(more.size(), 2u);
    best = more[1];
    EXPECT_EQ(result_of(*node, "getblockcount"), 3);
    const json info = result_of(*node, "getwalletinfo", json::array(), "/wallet/miner");
    EXPECT_EQ(info["balance"], 150.0);
    EXPECT_EQ(info["txcount"], 3);
    EXPECT_EQ(info["format"], "sqlite");
    EXPECT_EQ(info["walletversion"], 169900);
    EXPECT_EQ(result_of(*node, "getwalletinfo", json::array(), "/wallet/bystander")["balance"], 0.0);
    const json chain = result_of(*node, "getblockchaininfo");
    EXPECT_EQ(chain["blocks"], 3);
    EXPECT_EQ(chain["bestblockhash"], best);
    const std::string log = read_file(dir.path / "testnet3" / "debug.log");
    EXPECT_NE(log.find("UpdateTip: new best=" + best + " height=3 version=0x20000000 tx=1 date='"), std::string::npos);
  }
  // After a restart: same chain; a wallet that is not loaded still gets paid.
  auto node = open_node(dir.path, easy_mining());
  EXPECT_EQ(result_of(*node, "getblockcount"), 3);
  EXPECT_EQ(result_of(*node, "getblockchaininfo")["bestblockhash"], best);
  EXPECT_EQ(result_of(*node, "generatetoaddress", {1, other}).size(), 1u);
  result_of(*node, "loadwallet", {"miner"});
  result_of(*node, "loadwallet", {"bystander"});
  EXPECT_EQ(result_of(*node, "getwalletinfo", json::array(), "/wallet/miner")["balance"], 150.0);
  EXPECT_EQ(result_of(*node, "getwalletinfo", json::array(), "/wallet/bystander")["balance"], 50.0);
}

// The returned hash is the double SHA-256 of a stored 80-byte header that links to its parent
// and meets the difficulty.
TEST(StandinMining, BlocksAreRealProofOfWork) {
  temp_dir dir;
  virezedad::node_settings settings = easy_mining();
  settings.mining.difficulty = 256;  // the top 8 bits of each hash are zero
  auto node = open_node(dir.path, settings);
  const std::string genesis = result_of(*node, "getblockchaininfo")["bestblockhash"];
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  const json hashes = result_of(*node, "generatetoaddress", {4, address, 100000});
  ASSERT_EQ(hashes.size(), 4u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path / "testnet3" / "chain.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT header FROM blocks WHERE height = ?1", -1, &query, nullptr), SQLITE_OK);
  std::string previous = genesis;
  for (int height = 1; height <= 4; ++height) {
    sqlite3_bind_int(query, 1, height);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    ASSERT_EQ(sqlite3_column_bytes(query, 0), 80);
    const auto* header = static_cast<const unsigned char*>(sqlite3_column_blob(query, 0));
    unsigned char first[32], second[32];
    SHA256(header, 80, first);
    SHA256(first, 32, second);
    auto display = [](const unsigned char* bytes) {
      std::string text;
      for (int i = 31; i >= 0; --i) text += "0123456789abcdef"[bytes[i] >> 4], text += "0123456789abcdef"[bytes[i] & 15];
      return text;
    };
    EXPECT_EQ(display(second), hashes[height - 1]);
    EXPECT_EQ(display(header + 4), previous);
    EXPECT_TRUE(hashes[height - 1].get<std::string>().starts_with("00")) << hashes[height - 1];
    previous = hashes[height - 1];
    sqlite3_reset(query);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
}

TEST(StandinMining, CooldownRefusesTheSameAddressOnly) {
  temp_dir dir;
  auto node = open_node(dir.path, easy_mining(60));
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  const std::string other = "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7";
  EXPECT_EQ(result_of(*node, "generatetoaddress", {1, address}).size(), 1u);
  const json refused = call(*node, "generatetoaddress", {1, address});
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("PoF:")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], -1);
  EXPECT_EQ(result_of(*node, "generatetoaddress", {1, other}).size(), 1u);
  EXPECT_EQ(result_of(*node, "getblockcount"), 2);
}

TEST(StandinMining, HugeDifficultyFindsNothing) {
  temp_dir dir;
  virezedad::node_settings settings = easy_mining();
  settings.mining.difficulty = 1e30;
  auto node = open_node(dir.path, settings);
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  EXPECT_EQ(result_of(*node, "generatetoaddress", {1, address, 1000}), json::array());
  EXPECT_EQ(result_of(*node, "generatetoaddress", {5, address, 0}), json::array());
  EXPECT_EQ(result_of(*node, "getblockcount"), 0);
}

// Sanitizers slow the hashing loop twentyfold: there the test keeps its shape with fewer tries
// and does not hold the node to the product's time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STANDIN_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STANDIN_SANITIZED
#endif
#endif
#ifdef STANDIN_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST(StandinMining, FullTurnIsQuickAndOtherCallsAreAnsweredMeanwhile) {
  temp_dir dir;
  virezedad::node_settings settings = easy_mining();
  settings.mining.difficulty = 1e30;
  auto node = open_node(dir.path, settings);
  const json params = SANITIZED ? json{1, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx", 50'000}
                                : json{1, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"};  // default 1,000,000
  const auto started = std::chrono::steady_clock::now();
  auto mining = std::async(std::launch::async, [&] { return result_of(*node, "generatetoaddress", params); });
  // Once the call is logged it is about to hash; a node that held one lock throughout would
  // answer getblockcount only after the turn.
  const auto log = dir.path / "testnet3" / "debug.log";
  while (read_file(log).find("method=generatetoaddress") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(result_of(*node, "getblockcount"), 0);
  EXPECT_EQ(mining.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(mining.get(), json::array());
  if (!SANITIZED) {
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

}  // namespace

namespace {

// Every try counts against the budget, however many threads share it, and a block found is
// one that a plain double SHA-256 confirms.
TEST(StandinProofOfWork, SearchCountsEveryTryAndFindsRealBlocks) {
  const std::atomic<bool> running{false};
  virezedad::block_header header{};
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i * 7);
  struct test_case {
    std::uint64_t max_tries;
    double difficulty;
    bool found;
  };
  const std::vector<test_case> cases = {
      {0, 1, false},           {1, 1e18, false},         {4096, 1e18, false},
      {4097, 1e18, false},     {300'001, 1e18, false},   {1, 1, true},
      {1'000'000, 1000, true},  // misses with a chance of e^-1000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_tries) + " tries at difficulty " + std::to_string(c.difficulty));
    const std::uint64_t threshold = virezedad::pow_threshold(c.difficulty);
    const auto result = virezedad::search_nonces(header, c.max_tries, threshold, running);
    ASSERT_EQ(result.header.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(result.tries, c.max_tries);
      continue;
    }
    EXPECT_GE(result.tries, 1u);
    EXPECT_LE(result.tries, c.max_tries);
    EXPECT_TRUE(std::equal(header.begin(), header.begin() + 64, result.header->begin())) << "only the tail may change";
    unsigned char first[32], second[32];
    SHA256(result.header->data(), result.header->size(), first);
    SHA256(first, sizeof first, second);
    EXPECT_TRUE(std::equal(second, second + 32, result.hash.begin()));
    std::uint64_t top = 0;
    for (int i = 31; i >= 24; --i) top = top << 8 | second[i];
    EXPECT_LE(top, threshold);
  }
}

TEST(StandinProofOfWork, StoppingEndsAHugeSearch) {
  const std::atomic<bool> stopping{true};
  const auto result = virezedad::search_nonces(virezedad::block_header{}, 1'000'000'000'000ULL,
                                               virezedad::pow_threshold(1e18), stopping);
  EXPECT_FALSE(result.header);
  EXPECT_EQ(result.tries, 0u);
}

}  // namespace
