// The built executable, run as the tool runs it: -daemon on a data directory with blanks.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <thread>

#include "standin_client.h"
#include "standin_node.h"

extern char** environ;

namespace {

using namespace standin;

// A loopback TCP socket bound to a port the system chose; listening when asked.
std::pair<int, int> bound_socket(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || (listening && ::listen(fd, 1) != 0))
    throw std::runtime_error("no free port");
  return {fd, ntohs(address.sin_port)};
}

std::string tool_config(int port, bool with_password = true) {
  return "[test]\ntestnet=1\nserver=1\nrpcuser=" + TEST_RPC.user + "\n" +
         (with_password ? "rpcpassword=" + TEST_RPC.password + "\n" : "") + "rpcport=" + std::to_string(port) +
         "\nrpcbind=127.0.0.1\nrpcallowip=127.0.0.1\nport=17850\nlisten=1\ndiscover=1\n\n"
         "# Este archivo se genera automáticamente en cada inicio.\n";
}

// Children of this process, the daemons it inherited as subreaper included.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry->path() / "stat");  // "pid (comm) state ppid ..."
    const auto comm_end = stat.rfind(')');
    if (comm_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(comm_end + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

struct exit_report {
  int status;  // exit code, or -signal
  std::string error_text;
};

class StandinExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's parent exits at once; as subreaper this test inherits the daemon and can
    // see it end (and reap it) instead of guessing from a pid that init now owns.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    write_config(tool_config(0));
  }
  void TearDown() override {
    // Never leave a node behind, even when an assertion failed half-way.
    for (const pid_t pid : children()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void write_config(const std::string& text) {
    std::ofstream(dir_.path / "verivore.conf", std::ios::binary) << text;
  }

  // wrapper: a command the node runs under (strace and its options), or none.
  pid_t start(bool daemon, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args = wrapper;
    for (const std::string& arg : {std::string(VIREZEDAD_PATH), "-datadir=" + dir_.path.string(), std::string("-testnet"),
                                  std::string(daemon ? "-daemon" : "-daemon=0"), std::string("-server=1"),
                                  std::string("-conf=verivore.conf")})
      args.push_back(arg);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string stderr_file = (dir_.path / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("posix_spawn failed");
    return pid;
  }

  // Waits for pid (or any child with pid -1) to end, at most timeout.
  std::optional<std::pair<pid_t, exit_report>> wait_exit(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended > 0) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return std::make_pair(ended, exit_report{code, read_file(dir_.path / "stderr.txt")});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  exit_report run_to_end(bool daemon) {
    const auto ended = wait_exit(start(daemon), std::chrono::seconds(20));
    if (!ended) throw std::runtime_error("the node did not exit");
    return ended->second;
  }

  // The port the running node wrote to rpc.port; 0 while there is none.
  int node_port() {
    const std::string text = read_file(dir_.path / "testnet3" / "rpc.port");
    return text.empty() || text.back() != '\n' ? 0 : std::stoi(text);
  }

  // A call on a new connection to the port in rpc.port; nothing when no node answers.
  std::optional<raw_reply> post(const std::string& body) {
    const int port = node_port();
    if (port == 0) return std::nullopt;
    try {
      raw_connection connection(port);
      connection.send(http_request(body, GOOD_AUTH));
      return connection.read_reply();
    } catch (const std::runtime_error&) {
      return std::nullopt;  // refused: the node is not (or no longer) there
    }
  }

  temp_dir dir_;
};

TEST_F(StandinExecutable, DaemonServesRefusesASecondInstanceAndStops) {
  const exit_report launch = run_to_end(true);
  ASSERT_EQ(launch.status, 0) << launch.error_text;
  // The parent returned only after the child bound the port: no retry loop needed.
  const auto count = post(R"({"jsonrpc": "2.0", "id": "c", "method": "getblockcount"})");
  ASSERT_TRUE(count);
  EXPECT_EQ(json::parse(count->body)["result"], 0);

  const exit_report second = run_to_end(true);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.error_text.find("Cannot obtain a lock on data directory"), std::string::npos) << second.error_text;

  // A client that keeps its connection open must not hold the node past the tool's 5 s wait.
  const int port = node_port();
  raw_connection idle(port);
  idle.send(http_request(R"({"jsonrpc":"2.0","id":1,"method":"getconnectioncount"})", GOOD_AUTH));
  ASSERT_TRUE(idle.read_reply());

  const auto stop = post(R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})");
  ASSERT_TRUE(stop);
  EXPECT_EQ(json::parse(stop->body)["result"], "virezedad stopping");
  const auto daemon_end = wait_exit(-1, std::chrono::seconds(4));
  ASSERT_TRUE(daemon_end) << "the daemon is still running";
  EXPECT_EQ(daemon_end->second.status, 0);
  EXPECT_EQ(children(), std::vector<pid_t>{}) << "another process is left";

  const std::string log = read_file(dir_.path / "testnet3" / "debug.log");
  EXPECT_NE(log.find("Virezedad version v0.1.0 (stand-in)"), std::string::npos);
  EXPECT_NE(log.find("Binding RPC on address 127.0.0.1 port " + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("Shutdown: done\n")) << log;
  EXPECT_TRUE(std::filesystem::exists(dir_.path / "testnet3" / ".lock"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path / "testnet3" / "rpc.port")) << "the port file outlived the node";
  EXPECT_TRUE(idle.closed_by_server());
}

// Everything the node creates is its owner's alone.
TEST_F(StandinExecutable, DataIsOwnerOnly) {
  ::umask(022);  // as a user's shell has it
  ASSERT_EQ(run_to_end(true).status, 0);
  const auto created = post(R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":["w"]})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  namespace fs = std::filesystem;
  const fs::path network = dir_.path / "testnet3";
  std::vector<fs::path> checked = {network};
  for (const auto& entry : fs::recursive_directory_iterator(network)) checked.push_back(entry.path());
  EXPECT_GE(checked.size(), 6u);  // debug.log, chain.sqlite, .lock, rpc.port, wallets/, the wallet
  for (const fs::path& path : checked) {
    const auto others = fs::perms::group_all | fs::perms::others_all;
    EXPECT_EQ(fs::status(path).permissions() & others, fs::perms::none) << path;
  }
  ASSERT_TRUE(post(R"({"jsonrpc":"2.0","id":1,"method":"stop"})"));
  ASSERT_TRUE(wait_exit(-1, std::chrono::seconds(20)));
}

// Long mining calls and a kept connection do not hold "stop" or the lock: the node is gone
// soon after its reply, and a start right after it works every time.
TEST_F(StandinExecutable, StopEndsEverythingAndAnImmediateRestartWorks) {
  ::setenv("VIREZEDAD_DIFFICULTY", "1e18", 1);
  ::setenv("VIREZEDAD_POF_COOLDOWN", "0", 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const exit_report launch = run_to_end(true);
    ASSERT_EQ(launch.status, 0) << launch.error_text;
    const int port = node_port();
    ASSERT_GT(port, 0);
    if (round == 0) ASSERT_TRUE(post(R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":["m"]})"));
    else ASSERT_TRUE(post(R"({"jsonrpc":"2.0","id":1,"method":"loadwallet","params":["m"]})"));
    const auto address = post(R"({"jsonrpc":"2.0","id":1,"method":"getnewaddress"})");
    ASSERT_TRUE(address);
    const json mine = {{"jsonrpc", "2.0"}, {"id", "m"}, {"method", "generatetoaddress"},
                       {"params", {1, json::parse(address->body)["result"], 1'000'000'000'000LL}}};
    std::vector<std::unique_ptr<raw_connection>> miners;
    for (int i = 0; i < 8; ++i) {
      miners.push_back(std::make_unique<raw_connection>(port));
      miners.back()->send(http_request(mine.dump(), GOOD_AUTH));
    }
    raw_connection idle(port);
    idle.send(http_request(R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})", GOOD_AUTH));
    ASSERT_TRUE(idle.read_reply());

    const auto asked = std::chrono::steady_clock::now();
    const auto stop = post(R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})");
    ASSERT_TRUE(stop);
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(json::parse(stop->body)["result"], "virezedad stopping");
    const auto ended = wait_exit(-1, std::chrono::seconds(20));
    ASSERT_TRUE(ended) << "the node outlived its stop";
    EXPECT_EQ(ended->second.status, 0);
    const auto gone = std::chrono::steady_clock::now();
    for (auto& miner : miners) EXPECT_TRUE(miner->read_reply()) << "a mining call got no reply";
    EXPECT_TRUE(idle.closed_by_server());
    // Figures for the record, not limits: the machine is shared.
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "stop answered after " << ms(answered - asked) << " ms, process gone " << ms(gone - answered)
              << " ms after the reply" << std::endl;
  }
  // Now a start that races the shutdown: it waits for the lock instead of failing.
  const exit_report launch = run_to_end(true);
  ASSERT_EQ(launch.status, 0) << launch.error_text;
  ASSERT_TRUE(post(R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})"));
  const auto restart_began = std::chrono::steady_clock::now();
  const exit_report restart = run_to_end(true);
  EXPECT_EQ(restart.status, 0) << restart.error_text;
  std::cout << "restart right after stop took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restart_began)
                   .count()
            << " ms" << std::endl;
  ::unsetenv("VIREZEDAD_DIFFICULTY");
  ::unsetenv("VIREZEDAD_POF_COOLDOWN");
}

TEST_F(StandinExecutable, ForegroundNodeStopsCleanlyOnSigterm) {
  const pid_t pid = start(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The port file appears once the port is bound; polling it is the only way to see a
  // foreground node become ready.
  while (!post(R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto ended = wait_exit(pid, std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.status, 0) << ended->second.error_text;
  EXPECT_TRUE(read_file(dir_.path / "testnet3" / "debug.log").ends_with("Shutdown: done\n"));
}

// A start right after SIGTERM waits for the stopping node instead of finding its lock taken.
TEST_F(StandinExecutable, AStartRightAfterSigtermWaitsForTheStoppingNode) {
  pid_t running = -1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (running > 0) {
      ASSERT_EQ(::kill(running, SIGTERM), 0);
    }
    const exit_report launch = run_to_end(true);
    ASSERT_EQ(launch.status, 0) << launch.error_text;
    if (running > 0) {
      ASSERT_TRUE(wait_exit(running, std::chrono::seconds(20))) << "the node outlived SIGTERM";
    }
    const std::vector<pid_t> nodes = children();
    ASSERT_EQ(nodes.size(), 1u);
    running = nodes.front();
  }
  ASSERT_TRUE(post(R"({"jsonrpc":"2.0","id":1,"method":"stop"})"));
  EXPECT_TRUE(wait_exit(running, std::chrono::seconds(20)));
}

// An acknowledged wallet survives a power cut: after the rename that puts wallet.dat in place,
// its folder is synced. Seen with strace, where the machine has it.
TEST_F(StandinExecutable, CreatedWalletsFolderIsSyncedAfterTheRename) {
  const std::filesystem::path strace = "/usr/bin/strace";
  if (!std::filesystem::exists(strace)) GTEST_SKIP() << "no strace";
  const auto trace = dir_.path / "trace.txt";
  const pid_t pid = start(false, {strace, "-f", "-qq", "-e", "trace=rename,renameat,renameat2,openat,fsync", "-o",
                                  trace.string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!post(R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto created = post(R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":["durable"]})");
  ASSERT_TRUE(created);
  EXPECT_EQ(json::parse(created->body)["result"]["name"], "durable");
  ASSERT_TRUE(post(R"({"jsonrpc":"2.0","id":1,"method":"stop"})"));
  ASSERT_TRUE(wait_exit(pid, std::chrono::seconds(30)));
  // "<pid> rename("<folder>/wallet.dat.new", "<folder>/wallet.dat") = 0", then, on the same
  // thread, that folder opened ("= fd") and "fsync(fd) = 0".
  std::istringstream lines(read_file(trace));
  std::string renamed_by, folder, folder_fd;
  bool synced = false;
  for (std::string line; !synced && std::getline(lines, line);) {
    const std::string thread = line.substr(0, line.find(' '));
    const auto building = line.find("/wallet.dat.new\"");
    if (renamed_by.empty()) {
      if (line.find("rename") == std::string::npos || building == std::string::npos || !line.ends_with("= 0")) continue;
      renamed_by = thread;
      const auto quote = line.rfind('"', building);
      folder = line.substr(quote, building - quote) + '"';
    } else if (thread == renamed_by && line.find("openat(") != std::string::npos &&
               line.find(folder) != std::string::npos) {
      folder_fd = line.substr(line.rfind("= ") + 2);
    } else if (thread == renamed_by && !folder_fd.empty() && line.find("fsync(" + folder_fd + ")") != std::string::npos) {
      synced = line.ends_with("= 0");
    }
  }
  ASSERT_FALSE(renamed_by.empty()) << "no rename of wallet.dat.new in the trace";
  EXPECT_TRUE(synced) << "the wallet's folder was not synced after the rename";
}

TEST_F(StandinExecutable, StartFailuresExitOneWithAMessage) {
  // Missing password: found before detaching.
  write_config(tool_config(0, false));
  const exit_report no_password = run_to_end(true);
  EXPECT_EQ(no_password.status, 1);
  EXPECT_NE(no_password.error_text.find("rpcpassword"), std::string::npos) << no_password.error_text;

  // Port in use: found by the detached child and reported by the parent.
  const auto [squatter, taken] = bound_socket(true);
  write_config(tool_config(taken));
  const exit_report busy = run_to_end(true);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.error_text.find("Unable to bind RPC server to 127.0.0.1:" + std::to_string(taken)), std::string::npos)
      << busy.error_text;
  ::close(squatter);
  EXPECT_EQ(children(), std::vector<pid_t>{}) << "a node is left";
}

}  // namespace

namespace {

// What a client was told had happened before the node died.
struct acknowledged {
  std::vector<std::string> wallets;
  std::map<std::string, std::vector<std::string>> addresses;  // by wallet
  std::vector<std::string> blocks;
};

// kill -9 at whatever moment a stream of wallet and mining calls has reached: after a restart
// every acknowledged wallet is listed and loads, and every acknowledged address and block is
// on disk. Each round kills after a different number of answers, so the kill lands on other
// steps; the rounds and every wait are bounded.
TEST_F(StandinExecutable, KillNineLosesNothingAcknowledged) {
  ::setenv("VIREZEDAD_DIFFICULTY", "1", 1);
  ::setenv("VIREZEDAD_POF_COOLDOWN", "0", 1);
  acknowledged told;
  constexpr int ROUNDS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const exit_report launch = run_to_end(true);
    ASSERT_EQ(launch.status, 0) << launch.error_text;
    const std::vector<pid_t> nodes = children();
    ASSERT_EQ(nodes.size(), 1u);
    const int port = node_port();

    std::mutex mutex;
    std::condition_variable answered;
    int answers = 0;
    acknowledged round_told;
    std::thread client([&] {
      const auto ask = [&](const json& request, const std::string& target) -> std::optional<json> {
        try {
          raw_connection connection(port);
          if (!connection.send(http_request(request.dump(), GOOD_AUTH, target))) return std::nullopt;
          const auto reply = connection.read_reply();
          if (!reply || reply->status != 200) return std::nullopt;
          const json body = json::parse(reply->body);
          if (body.contains("error")) return std::nullopt;
          return body["result"];
        } catch (const std::exception&) {
          return std::nullopt;
        }
      };
      // round_told is the client's until it is joined; only the count of answers is shared.
      for (int i = 0; i < 200; ++i) {
        char name_text[48];  // GCC 12 at -O3 warns wrongly (-Wrestrict) on "r" + a string
        std::snprintf(name_text, sizeof name_text, "r%d w%d", round, i);
        const std::string name = name_text;
        if (!ask({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "createwallet"}, {"params", {name}}}, "/")) return;
        round_told.wallets.push_back(name);
        for (int a = 0; a < 3; ++a) {
          const auto address = ask({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "getnewaddress"}}, wallet_target(name));
          if (!address) return;
          round_told.addresses[name].push_back(*address);
        }
        const json mine = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "generatetoaddress"},
                           {"params", {2, round_told.addresses[name].back()}}};
        const auto mined = ask(mine, "/");
        if (!mined) return;
        for (const auto& hash : *mined) round_told.blocks.push_back(hash);
        std::lock_guard lock(mutex);
        ++answers;
        answered.notify_all();
      }
    });
    {
      std::unique_lock lock(mutex);
      answered.wait_for(lock, std::chrono::seconds(30), [&] { return answers >= 1 + round; });
    }
    ::kill(nodes.front(), SIGKILL);
    ::waitpid(nodes.front(), nullptr, 0);
    client.join();
    for (const auto& name : round_told.wallets) told.wallets.push_back(name);
    for (const auto& [name, list] : round_told.addresses) told.addresses[name] = list;
    for (const auto& hash : round_told.blocks) told.blocks.push_back(hash);
    ASSERT_GT(round_told.wallets.size(), 0u) << "no call was answered before the kill";

    // Every wallet so far is listed and loads on the restarted node.
    ASSERT_EQ(run_to_end(true).status, 0);
    const auto listed = post(R"({"jsonrpc":"2.0","id":1,"method":"listwalletdir"})");
    ASSERT_TRUE(listed);
    std::set<std::string> names;
    const json listing = json::parse(listed->body);
    for (const auto& wallet : listing["result"]["wallets"]) names.insert(wallet["name"].get<std::string>());
    for (const auto& name : told.wallets) {
      EXPECT_TRUE(names.count(name)) << name << " is not listed";
      const json load = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "loadwallet"}, {"params", {name}}};
      const auto loaded = post(load.dump());
      ASSERT_TRUE(loaded);
      EXPECT_EQ(json::parse(loaded->body)["result"]["name"], name) << loaded->body;
    }
    ASSERT_TRUE(post(R"({"jsonrpc":"2.0","id":1,"method":"stop"})"));
    ASSERT_TRUE(wait_exit(-1, std::chrono::seconds(20)));
  }

  // Addresses and blocks, read from the files the stopped node left.
  virezedad::wallet_store wallets(dir_.path / "testnet3" / "wallets");
  for (const auto& [name, addresses] : told.addresses) {
    const auto stored = virezedad::wallet_addresses(wallets, name);
    for (const auto& address : addresses)
      EXPECT_NE(std::find(stored.begin(), stored.end(), address), stored.end()) << address << " of " << name;
  }
  virezedad::sqlite_db chain(dir_.path / "testnet3" / "chain.sqlite", SQLITE_OPEN_READWRITE);
  for (const auto& hash : told.blocks) {
    virezedad::sqlite_statement query(chain, "SELECT COUNT(*) FROM blocks WHERE hash = ?1");
    query.bind_text(1, hash);
    query.step();
    EXPECT_EQ(query.column_int(0), 1) << "block " << hash << " is lost";
  }
  ::unsetenv("VIREZEDAD_DIFFICULTY");
  ::unsetenv("VIREZEDAD_POF_COOLDOWN");
}

}  // namespace
