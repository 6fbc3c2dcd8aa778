/*
 * Tests the node's wallet calls on a node object held in the test process: creating, loading,
 * listing and naming wallets, recovery after a crashed write, and answering while the chain is
 * locked. Each test opens a node on a temporary directory of its own, declared first so that it
 * outlives the node. State on disk and the list of loaded wallets are checked apart, since a
 * restart keeps the one and drops the other. The crash tests fork a child that dies inside a
 * SQLite transaction, confirm that a read-only open then fails, and leave the repair to the node.
 */
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>

#include "standin_node.h"

namespace {

using namespace standin;

json names_of(const json& listwalletdir) {
  // Keeps the order of the reply, so comparing the result with an array checks the sorting as well
  // as the names.
  json names = json::array();
  for (const auto& wallet : listwalletdir["wallets"]) names.push_back(wallet["name"]);
  return names;
}

// Every path under root, to see that a refused call touched nothing.
std::set<std::filesystem::path> tree(const std::filesystem::path& root) {
  // A set makes two snapshots comparable whatever order the directory is walked in. It holds paths
  // alone, so it shows files that appeared or went, not changed contents.
  std::set<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) paths.insert(entry.path());
  return paths;
}

TEST(StandinWallets, CreateLoadListAndTheirErrors) {
  temp_dir dir;
  auto node = open_node(dir.path);
  EXPECT_EQ(result_of(*node, "listwalletdir"), json::parse(R"({"wallets":[]})"));
  EXPECT_EQ(result_of(*node, "createwallet", {"b"}), json::parse(R"({"name":"b","warning":""})"));
  EXPECT_EQ(result_of(*node, "createwallet", {"a"}), json::parse(R"({"name":"a","warning":""})"));
  // Created as b then a: the folder listing comes back sorted by name, while listwallets below
  // keeps the order of loading.
  EXPECT_EQ(names_of(result_of(*node, "listwalletdir")), json::parse(R"(["a","b"])"));
  EXPECT_EQ(result_of(*node, "listwallets"), json::parse(R"(["b","a"])"));

  const json exists = call(*node, "createwallet", {"a"});
  EXPECT_EQ(exists["error"]["code"], -4);
  EXPECT_NE(exists["error"]["message"].get<std::string>().find("already exists"), std::string::npos);
  const json loaded = call(*node, "loadwallet", {"a"});
  EXPECT_EQ(loaded["error"], json::parse(R"({"code":-35,"message":"Wallet \"a\" is already loaded."})"));
  const json missing = call(*node, "loadwallet", {"c"});
  EXPECT_EQ(missing["error"]["code"], -18);
  EXPECT_NE(missing["error"]["message"].get<std::string>().find("Path does not exist"), std::string::npos);
  // The failed load of c must not have left a folder behind that would now be listed.
  EXPECT_EQ(names_of(result_of(*node, "listwalletdir")), json::parse(R"(["a","b"])"));
}

TEST(StandinWallets, DiskSurvivesARestartButTheLoadedListDoesNot) {
  temp_dir dir;
  std::string address;
  {
    // The inner scope destroys the first node before the second one opens the same directory.
    auto node = open_node(dir.path);
    result_of(*node, "createwallet", {"keep"});
    address = result_of(*node, "getnewaddress", json::array(), "/wallet/keep");
  }
  auto node = open_node(dir.path);
  EXPECT_EQ(result_of(*node, "listwallets"), json::array());
  EXPECT_EQ(names_of(result_of(*node, "listwalletdir")), json::parse(R"(["keep"])"));
  // The wallet is on disk at this point, yet a call addressed to it gets the same -18 as one for
  // an unknown name until loadwallet has run.
  const json not_loaded = call(*node, "getwalletinfo", json::array(), "/wallet/keep");
  EXPECT_EQ(not_loaded["error"],
            json::parse(R"({"code":-18,"message":"Requested wallet does not exist or is not loaded"})"));
  EXPECT_EQ(result_of(*node, "loadwallet", {"keep"}), json::parse(R"({"name":"keep","warning":""})"));
  EXPECT_EQ(result_of(*node, "listwallets"), json::parse(R"(["keep"])"));
  EXPECT_EQ(result_of(*node, "getwalletinfo", json::array(), "/wallet/keep")["walletname"], "keep");
}

TEST(StandinWallets, NodeEndpointServesTheOnlyLoadedWallet) {
  temp_dir dir;
  auto node = open_node(dir.path);
  // Without a wallet in the target the outcome depends on how many are loaded: none gives -18, one
  // is used, two give -19 because the choice is ambiguous.
  EXPECT_EQ(error_code_of(*node, "getnewaddress"), -18);
  EXPECT_EQ(error_code_of(*node, "getwalletinfo"), -18);
  result_of(*node, "createwallet", {"one"});
  EXPECT_EQ(result_of(*node, "getwalletinfo")["walletname"], "one");
  result_of(*node, "createwallet", {"two"});
  EXPECT_EQ(error_code_of(*node, "getnewaddress"), -19);
  EXPECT_EQ(error_code_of(*node, "getwalletinfo"), -19);
  EXPECT_EQ(error_code_of(*node, "getwalletinfo", json::array(), "/wallet/three"), -18);
}

TEST(StandinWallets, NamesThatWouldLeaveTheWalletsFolderAreRefused) {
  temp_dir dir;
  auto node = open_node(dir.path);
  result_of(*node, "createwallet", {"victim"});
  // Taken after victim exists, so the comparison at the end also notices if one of the refused
  // names reached that wallet's folder.
  const auto before = tree(dir.path);
  // The name with a NUL needs its explicit length of 3; built from the literal alone it would end
  // at the NUL and become the valid name "a".
  const std::vector<std::string> names = {
      "/", "a/b", "../x", "..", ".", "a\\b", "..\\x", std::string("a\0b", 3), "/tmp/evil", "x/../../y", "../victim",
  };
  for (const std::string& name : names) {
    // Dumped as JSON so that the NUL and the backslashes are readable in a failure message.
    SCOPED_TRACE(json(name).dump());
    EXPECT_EQ(error_code_of(*node, "createwallet", {name}), -8);
    EXPECT_EQ(error_code_of(*node, "loadwallet", {name}), -8);
    // A name also arrives through the request target, so the same refusal has to hold there and
    // not just for call parameters.
    EXPECT_EQ(error_code_of(*node, "getnewaddress", json::array(), wallet_target(name)), -8);
    EXPECT_EQ(error_code_of(*node, "getwalletinfo", json::array(), wallet_target(name)), -8);
  }
  EXPECT_EQ(tree(dir.path), before);
  EXPECT_EQ(names_of(result_of(*node, "listwalletdir")), json::parse(R"(["victim"])"));
  EXPECT_EQ(result_of(*node, "listwallets"), json::parse(R"(["victim"])"));
}

TEST(StandinWallets, OddNamesWorkAndListExactly) {
  temp_dir dir;
  auto node = open_node(dir.path);
  // Names that break when used raw or decoded wrongly: %41 would turn into A if decoded once too
  // often, + into a blank under form decoding, and 300 bytes exceed the usual 255-byte limit for
  // one file name.
  std::vector<std::string> names = {
      "",  "with blank", " lead and trail ", "?", "#", "%", "%41", "+", "a+b", "ñandú", "名前", "💰 ahorro",
      "...", ".hidden", "a..b", "-", "&x=1", std::string(300, 'x'), std::string(150, 'n') + "ñ",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result_of(*node, "createwallet", {name})["name"], name);
    const std::string address = result_of(*node, "getnewaddress", json::array(), wallet_target(name));
    EXPECT_TRUE(address.starts_with("tb1q"));
    EXPECT_EQ(result_of(*node, "getwalletinfo", json::array(), wallet_target(name))["walletname"], name);
  }
  // std::string compares bytes as unsigned values, so the empty name comes first and names
  // starting with a non-ASCII character come last. The node's listing must use the same order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_of(result_of(*node, "listwalletdir")), json(names));
  // Nothing escaped the wallets folder: the node's own files and one folder per wallet.
  std::set<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path / "testnet3")) top.insert(entry.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"chain.sqlite", "debug.log", "wallets"}));
  // The empty braces become a default-constructed iterator, which is the end of a directory walk.
  // Equal counts mean that no two names share a folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path / "testnet3" / "wallets"), {}),
            static_cast<std::ptrdiff_t>(names.size()));
}

}  // namespace

namespace {

// Leaves a wallet as a kill -9 in the middle of a large write does: the transaction's pages
// spilled into the file, the journal that undoes them beside it (hot).
void crash_while_writing(const std::filesystem::path& wallet_file) {
  // The write happens in a child so that the test outlives the kill. The child opens its own
  // connection after the fork, because a SQLite connection must not be carried across one.
  const pid_t child = ::fork();
  // A failed ASSERT leaves just this helper, not the test that called it; callers therefore check
  // the state of the file themselves.
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(wallet_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // With a cache of two pages the inserts soon overflow it, and SQLite has to write uncommitted
    // pages to the file. BEGIN IMMEDIATE joins all inserts in one transaction, which is never
    // committed.
    sqlite3_exec(db, "PRAGMA cache_size = 2; BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    for (int i = 0; i < 2000; ++i) {
      const std::string insert = "INSERT INTO addresses(address, created) VALUES('lost" + std::to_string(i) + "', 0)";
      sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  // Waiting for the child's end also ensures that its file locks are gone; a journal whose writer
  // still holds its lock is not treated as hot.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// The open that failed before: read-only, it cannot roll the journal back.
bool read_only_open_works(const std::filesystem::path& wallet_file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(wallet_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Opening does not read the database yet, so the query is what meets the journal. Any other
  // SQLite error gives false too.
  const bool works = sqlite3_exec(db, "SELECT COUNT(*) FROM addresses", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return works;
}

TEST(StandinWallets, ACrashMidWriteLeavesTheWalletListedLoadableAndWhole) {
  temp_dir dir;
  std::vector<std::string> addresses;
  std::filesystem::path wallet_file, half_built;
  {
    auto node = open_node(dir.path);
    result_of(*node, "createwallet", {"crashed"});
    for (int i = 0; i < 3; ++i) addresses.push_back(result_of(*node, "getnewaddress", json::array(), "/wallet/crashed"));
    // Both paths are worked out while the node is open, as wallet_directory needs its wallets
    // object; the node is closed before the file is damaged.
    wallet_file = virezedad::wallet_directory(node->wallets, "crashed") / "wallet.dat";
    // A createwallet that died before its rename: never acknowledged.
    half_built = virezedad::wallet_directory(node->wallets, "unborn");
  }
  crash_while_writing(wallet_file);
  ASSERT_TRUE(std::filesystem::exists(wallet_file.string() + "-journal"));
  // Without this check the test could pass on a journal that needed no rollback.
  ASSERT_FALSE(read_only_open_works(wallet_file)) << "the journal left is not hot";
  std::filesystem::create_directories(half_built);
  std::ofstream(half_built / "wallet.dat.new") << "half";
  std::ofstream(half_built / "wallet.dat.new-journal") << "half";

  auto node = open_node(dir.path);
  // Checked before any other call, because listing recovers journals as well and would hide a
  // start-up that did not.
  EXPECT_FALSE(std::filesystem::exists(wallet_file.string() + "-journal"));
  EXPECT_FALSE(std::filesystem::exists(half_built / "wallet.dat.new"));
  EXPECT_FALSE(std::filesystem::exists(half_built / "wallet.dat.new-journal"));
  EXPECT_EQ(names_of(result_of(*node, "listwalletdir")), json::parse(R"(["crashed"])"));
  EXPECT_EQ(result_of(*node, "loadwallet", {"crashed"})["name"], "crashed");
  // Exactly the three acknowledged addresses, in order: none of the child's "lost" rows may
  // survive the rollback.
  EXPECT_EQ(virezedad::wallet_addresses(node->wallets, "crashed"), addresses);
  // The leftover folder must not make the name count as taken.
  EXPECT_EQ(result_of(*node, "createwallet", {"unborn"})["name"], "unborn");
}

// Start-up recovery deletes files: a wallet folder that is a link to a folder elsewhere is
// left alone, so nothing outside the data directory is deleted.
TEST(StandinWallets, RecoveryFollowsNoLinkOutOfTheDataDirectory) {
  temp_dir dir, elsewhere;
  for (const char* name : {"wallet.dat.new", "wallet.dat-journal"}) std::ofstream(elsewhere.path / name) << "theirs";
  const auto wallets = dir.path / "testnet3" / "wallets";
  // Built by hand because the link has to be in place before the node first opens and runs its
  // recovery.
  std::filesystem::create_directories(wallets);
  std::filesystem::create_directory_symlink(elsewhere.path, wallets / "wlinked");
  auto node = open_node(dir.path);
  for (const char* name : {"wallet.dat.new", "wallet.dat-journal"})
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path / name)) << name << " outside the data directory was deleted";
}

// Listing alone recovers a journal that appears while the node runs (a crashed writer of
// another process): the wallet stays listed.
TEST(StandinWallets, ListingRecoversAJournalLeftWhileRunning) {
  temp_dir dir;
  auto node = open_node(dir.path);
  result_of(*node, "createwallet", {"w"});
  const auto wallet_file = virezedad::wallet_directory(node->wallets, "w") / "wallet.dat";
  crash_while_writing(wallet_file);
  // The failed read-only open leaves the journal where it is, so the listing below still has it to
  // recover.
  ASSERT_FALSE(read_only_open_works(wallet_file));
  EXPECT_EQ(names_of(result_of(*node, "listwalletdir")), json::parse(R"(["w"])"));
  EXPECT_TRUE(result_of(*node, "getnewaddress", json::array(), "/wallet/w").get<std::string>().starts_with("tb1q"));
}

}  // namespace

namespace {

using namespace standin;

// A wallet's figures come without the chain's lock: a large wallet cannot stall the chain's
// other calls, shown here by holding that lock, as a long chain call would, meanwhile.
TEST(StandinWallets, WalletInfoIsAnsweredWhileTheChainIsLocked) {
  temp_dir dir;
  auto node = open_node(dir.path, easy_mining());
  result_of(*node, "createwallet", {"large"});
  std::vector<std::string> addresses;
  for (int i = 0; i < 50; ++i) addresses.push_back(result_of(*node, "getnewaddress"));
  // Address 7 is paid twice, so the figures must count payments and not paid addresses: four
  // blocks of 50 make a balance of 200.
  for (const int paid : {0, 7, 49, 7}) result_of(*node, "generatetoaddress", {1, addresses[paid]});
  result_of(*node, "generatetoaddress", {1, "tb1qw508d6qejxtdg4y5r3zarvary0c5xw7kxpjzsx"});  // not ours

  std::unique_lock chain_busy(node->blocks.mutex);
  // Runs on another thread because this one holds the lock and has to be able to give up waiting.
  auto info = std::async(std::launch::async, [&] { return result_of(*node, "getwalletinfo"); });
  const bool answered = info.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released before the ASSERT: on an early return the future, declared after the lock, would be
  // destroyed first and wait for a call that is itself waiting for the lock, hanging the test.
  chain_busy.unlock();
  ASSERT_TRUE(answered) << "getwalletinfo waited for the chain's lock";
  const json figures = info.get();
  EXPECT_EQ(figures["txcount"], 4);
  EXPECT_EQ(figures["balance"], 200.0);
}

}  // namespace
