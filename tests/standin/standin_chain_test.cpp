#include <openssl/sha.h>
#include <sqlite3.h>

#include <array>
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "standin_node.h"
#include "virezedad/bech32.h"

namespace {

using namespace standin;

// The double SHA-256 of a header, and whether it meets the target the header's own bits state,
// worked out here from the compact form, independently of the node's code.
virezedad::digest hash_of(const unsigned char* header) {
  unsigned char first[32];
  virezedad::digest second;
  SHA256(header, 80, first);
  SHA256(first, sizeof first, second.data());
  return second;
}

bool meets_own_bits(const unsigned char* header) {
  const virezedad::digest hash = hash_of(header);
  const std::uint32_t bits = header[72] | header[73] << 8 | header[74] << 16 | std::uint32_t{header[75]} << 24;
  // target = mantissa * 256^(size - 3); a hash meets it when hash <= target.
  std::array<unsigned char, 35> target{};  // room for a mantissa that reaches past 32 bytes
  const unsigned size = bits >> 24;
  for (unsigned i = 0; i < 3; ++i)
    if (size + i >= 3 && size + i - 3 < target.size()) target[size + i - 3] = (bits & 0x7fffff) >> (8 * i) & 0xff;
  for (std::size_t i = target.size(); i-- > 32;)
    if (target[i]) return true;
  for (int i = 31; i >= 0; --i)
    if (hash[i] != target[i]) return hash[i] < target[i];
  return true;
}

void set_le32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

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
    const json more = result_of(*node, "generatetoaddress", {2, address, 10});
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
    EXPECT_TRUE(meets_own_bits(header)) << hashes[height - 1];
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

// A bech32 address and its upper-case form are one address: one cooldown, one balance. A
// mixed-case form is no address.
TEST(StandinMining, AnUpperCaseAddressIsTheSameAddress) {
  temp_dir dir;
  auto node = open_node(dir.path, easy_mining(60));
  result_of(*node, "createwallet", {"miner"});
  const std::string address = result_of(*node, "getnewaddress", json::array(), "/wallet/miner");
  std::string upper = address;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = upper;
  mixed[0] = 't';
  EXPECT_EQ(result_of(*node, "generatetoaddress", {1, upper}).size(), 1u);
  const json refused = call(*node, "generatetoaddress", {1, address});
  ASSERT_TRUE(refused.contains("error")) << "the lower-case form passed the upper-case form's cooldown";
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("PoF:")) << refused.dump();
  EXPECT_EQ(call(*node, "generatetoaddress", {1, mixed})["error"]["code"], -5);
  const json info = result_of(*node, "getwalletinfo", json::array(), "/wallet/miner");
  EXPECT_EQ(info["txcount"], 1);
  EXPECT_EQ(info["balance"], 50.0);
}

// A block recorded a day ahead of the clock (the clock ran ahead then, or went back since)
// holds its address back no longer than the cooldown, and the refusal says the true wait.
TEST(StandinMining, CooldownNeverOutlastsItselfWhenTheClockJumps) {
  temp_dir dir;
  const double cooldown = 0.5;
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  {
    auto node = open_node(dir.path, easy_mining(cooldown));
    ASSERT_EQ(result_of(*node, "generatetoaddress", {1, address}).size(), 1u);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path / "testnet3" / "chain.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE blocks SET found_at = found_at + 86400 WHERE address IS NOT NULL", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto node = open_node(dir.path, easy_mining(cooldown));
  const json refused = call(*node, "generatetoaddress", {1, address});
  EXPECT_EQ(refused["error"]["message"], "PoF: la dirección minó un bloque hace 0 s; espera 1 s");
  bool mined = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !mined && std::chrono::steady_clock::now() < deadline;) {
    mined = call(*node, "generatetoaddress", {1, address}).contains("result");
    if (!mined) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(mined) << "the address stayed refused for as long as the clock's jump";
}

// maxtries is the whole call's budget, and an address's cooldown begins at the block that
// starts it, also within the call that found it.
TEST(StandinMining, ACallSharesItsTriesAndMeetsTheCooldownBetweenItsBlocks) {
  struct test_case {
    std::string name;
    double cooldown;
    std::int64_t nblocks, maxtries;
    std::size_t least, most;  // blocks found; difficulty 1 misses one try in 65,536
  };
  const std::vector<test_case> cases = {
      {"five blocks, three tries", 0, 5, 3, 1, 3},
      {"five blocks, plenty of tries, no cooldown", 0, 5, 1'000, 5, 5},
      {"five blocks within a cooldown", 60, 5, 1'000, 1, 1},
  };
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    auto node = open_node(dir.path, easy_mining(c.cooldown));
    const json found = result_of(*node, "generatetoaddress", {c.nblocks, address, c.maxtries});
    EXPECT_GE(found.size(), c.least);
    EXPECT_LE(found.size(), c.most);
    EXPECT_EQ(result_of(*node, "getblockcount"), found.size());
  }
}

// Calls for one address at the same time: one of them finds the block that starts the
// cooldown, the others are refused, whichever passed the first check.
TEST(StandinMining, ConcurrentCallsShareTheCooldown) {
  temp_dir dir;
  auto node = open_node(dir.path, easy_mining(60));
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  std::vector<std::future<json>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return call(*node, "generatetoaddress", {3, address}); }));
  std::size_t blocks = 0, refused = 0;
  for (auto& pending : calls) {
    const json reply = pending.get();
    if (reply.contains("error")) {
      EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("PoF:")) << reply.dump();
      ++refused;
    } else {
      blocks += reply["result"].size();
    }
  }
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(refused, 3u);
  EXPECT_EQ(result_of(*node, "getblockcount"), 1);
}

// A disk that fills in the middle of a call: the blocks appended before are reported, not
// hidden behind an error. SQLite's page limit stands in for the full disk.
TEST(StandinMining, ADiskFullMidCallReportsTheBlocksCommitted) {
  temp_dir dir;
  auto node = open_node(dir.path, easy_mining());
  {
    virezedad::sqlite_statement pages(node->blocks.db, "PRAGMA page_count");
    ASSERT_TRUE(pages.step());
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(pages.column_int(0) + 1);
    virezedad::sqlite_statement cap(node->blocks.db, limit.c_str());
    cap.step();
  }
  const json reply = call(*node, "generatetoaddress", {200, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx", 100'000});
  ASSERT_FALSE(reply.contains("error")) << reply.dump();
  const std::size_t found = reply["result"].size();
  EXPECT_GT(found, 0u);
  EXPECT_LT(found, 200u) << "the limit never bit";
  EXPECT_EQ(result_of(*node, "getblockcount"), found);
  EXPECT_EQ(result_of(*node, "getblockchaininfo")["bestblockhash"], reply["result"].back());
  // With nothing appended at all, the call fails as a whole.
  const json none = call(*node, "generatetoaddress", {1, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"});
  EXPECT_EQ(none["error"]["code"], -32603) << none.dump();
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
    set_le32(header.data() + 72, virezedad::compact_bits(c.difficulty));
    const auto result = virezedad::search_nonces(header, c.max_tries, running);
    ASSERT_EQ(result.header.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(result.tries, c.max_tries);
      continue;
    }
    EXPECT_GE(result.tries, 1u);
    EXPECT_LE(result.tries, c.max_tries);
    EXPECT_TRUE(std::equal(header.begin(), header.begin() + 64, result.header->begin())) << "only the tail may change";
    EXPECT_EQ(hash_of(result.header->data()), result.hash);
    EXPECT_TRUE(meets_own_bits(result.header->data()));
  }
}

TEST(StandinProofOfWork, StoppingEndsAHugeSearch) {
  const std::atomic<bool> stopping{true};
  virezedad::block_header header{};
  set_le32(header.data() + 72, virezedad::compact_bits(1e18));
  const auto result = virezedad::search_nonces(header, 1'000'000'000'000ULL, stopping);
  EXPECT_FALSE(result.header);
  EXPECT_EQ(result.tries, 0u);
}

}  // namespace

namespace {

TEST(StandinProofOfWork, TargetIsTheOneTheBitsState) {
  struct test_case {
    std::string name;
    std::uint32_t bits;
    std::vector<std::pair<int, unsigned char>> hash_bytes;  // (index, value), the rest zero
    bool meets;
  };
  // 0x1d00ffff states 0xffff * 256^26: bytes 26 and 27 are 0xff, everything else zero.
  const std::vector<test_case> cases = {
      {"equal to the target", 0x1d00ffff, {{27, 0xff}, {26, 0xff}}, true},
      {"one above it, below its top 64 bits", 0x1d00ffff, {{27, 0xff}, {26, 0xff}, {0, 1}}, false},
      {"one above it, inside its top 64 bits", 0x1d00ffff, {{27, 0xff}, {26, 0xff}, {24, 1}}, false},
      {"just below it", 0x1d00ffff, {{27, 0xff}, {26, 0xfe}, {25, 0xff}, {0, 0xff}}, true},
      {"a byte above it", 0x1d00ffff, {{28, 1}}, false},
      {"zero", 0x1d00ffff, {}, true},
      {"all ones at difficulty 1", virezedad::compact_bits(1), {{31, 0xff}, {30, 0xff}, {29, 1}}, false},
      {"just below difficulty 1's target", virezedad::compact_bits(1), {{31, 0xff}, {30, 0xfe}, {0, 0xff}}, true},
      {"above a negative target", 0x1d80ffff, {{0, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virezedad::digest hash{};
    for (const auto& [index, value] : c.hash_bytes) hash[index] = value;
    EXPECT_EQ(virezedad::meets_target(hash, c.bits), c.meets);
  }
  EXPECT_EQ(virezedad::compact_bits(1), 0x2100ffffu);
}

// At difficulty 1 the bits state 0xffff << 240, so a try whose hash begins with 0xffff finds no
// block although it is below the full-precision target. The search starts at such a nonce.
TEST(StandinProofOfWork, SearchHoldsTheHashToTheHeadersOwnBits) {
  virezedad::block_header header{};
  for (std::size_t i = 0; i < 72; ++i) header[i] = static_cast<std::uint8_t>(i * 13 + 5);
  set_le32(header.data() + 72, virezedad::compact_bits(1));
  std::uint32_t over = 0;
  for (;; ++over) {
    set_le32(header.data() + 76, over);
    const virezedad::digest hash = hash_of(header.data());
    if (hash[31] == 0xff && hash[30] == 0xff) break;
  }
  ASSERT_FALSE(meets_own_bits(header.data()));
  const std::atomic<bool> running{false};
  EXPECT_FALSE(virezedad::search_nonces(header, 1, running).header) << "nonce " << over << " misses its bits";
  const auto found = virezedad::search_nonces(header, 10, running);
  ASSERT_TRUE(found.header);
  EXPECT_TRUE(meets_own_bits(found.header->data()));
  EXPECT_GT(found.header->at(76) | found.header->at(77) << 8 | found.header->at(78) << 16 |
                std::uint32_t{found.header->at(79)} << 24,
            over);
}

// Every template is new work: two made at once for the same payee and tip (so in the same
// second) differ in their merkle root, and so in every header their nonces make; a restarted
// chain does not start over either.
TEST(StandinProofOfWork, TemplatesNeverRepeat) {
  temp_dir dir;
  const std::string address = "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx";
  const auto bits = virezedad::compact_bits(1e18);
  std::set<std::string> roots;
  const auto root_of = [](const virezedad::block_template& block) {
    return std::string(block.header.begin() + 36, block.header.begin() + 68);
  };
  for (int start = 0; start < 2; ++start) {
    virezedad::chain blocks(dir.path / "chain.sqlite");
    for (int i = 0; i < 3; ++i) {
      const auto block = virezedad::make_block_template(blocks, address, bits);
      EXPECT_EQ(block.height, 1);
      EXPECT_TRUE(roots.insert(root_of(block)).second) << "template " << i << " after start " << start;
    }
  }
}

}  // namespace
