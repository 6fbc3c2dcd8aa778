// The RPC transport over real loopback sockets: what a hostile or clumsy client can send.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "standin_server.h"

namespace {

using namespace standin;
using namespace std::chrono_literals;

TEST_F(StandinHttp, WalletPathIsPercentDecodedWithoutPlusAsSpace) {
  for (const std::string name : {"a+b", "a b", "ñandú"}) result_of(*node_, "createwallet", {name});
  struct test_case {
    std::string target;
    std::string walletname;  // empty: refused with -8
  };
  const std::vector<test_case> cases = {
      {"/wallet/a+b", "a+b"},
      {"/wallet/a%2Bb", "a+b"},
      {"/wallet/a%20b", "a b"},
      {"/wallet/%C3%B1and%C3%BA", "ñandú"},
      {"/wallet/%c3%b1and%c3%ba?x=1", "ñandú"},
      {"/wallet/a%2Fb", ""},
      {"/wallet/..%2F..%2Fx", ""},
      {"/wallet/a%2", ""},
      {"/wallet/a%zz", ""},
      {"/wallet/a%00b", ""},
  };
  raw_connection connection(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = call(connection, R"({"jsonrpc":"2.0","id":1,"method":"getwalletinfo"})", c.target);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    const json body = json::parse(reply->body);
    if (c.walletname.empty()) {
      EXPECT_EQ(body["error"]["code"], -8);
    } else {
      EXPECT_EQ(body["result"]["walletname"], c.walletname);
    }
  }
  const auto other = call(connection, GETBLOCKCOUNT, "/rest/x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "");
}

// Each head is refused before its body is read: the body is never sent, yet the reply comes
// and the connection ends.
TEST_F(StandinHttp, HeadsAreRefusedBeforeTheirBody) {
  const std::string huge = "Content-Length: 629145600\r\n";
  std::string many_headers;
  for (int i = 0; i < 200; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  struct test_case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<test_case> cases = {
      {"no credentials", "POST / HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n", 401},
      {"wrong credentials, chunked",
       "POST / HTTP/1.1\r\nAuthorization: " + basic("alice", "wrong") + "\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
      {"credentials twice", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nAuthorization: " + GOOD_AUTH +
                                "\r\n" + huge + "\r\n",
       401},
      {"body too large", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\n" + huge + "\r\n", 413},
      {"body one byte too large", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nContent-Length: " +
                                      std::to_string((4 << 20) + 1) + "\r\n\r\n",
       413},
      {"compressed body", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH +
                              "\r\nContent-Encoding: gzip\r\nContent-Length: 510000\r\n\r\n",
       415},
      {"not a POST", "GET / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\n\r\n", 405},
      {"too many headers", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\n" + many_headers + huge + "\r\n",
       431},
      {"head too large",
       "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection connection(port_);
    connection.send(c.head);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers.at("connection"), "close");
    if (c.status == 401) {
      EXPECT_EQ(reply->headers.at("www-authenticate"), "Basic realm=\"jsonrpc\"");
    }
    EXPECT_TRUE(connection.closed_by_server());
  }
  EXPECT_FALSE(virezedad::wait_for_shutdown(*node_, 0ms));
  expect_honest_call_answered();
}

// A body that never ends, in each framing: the server stops reading long before 16 MiB.
TEST_F(StandinHttp, BodiesAreBoundedInEveryFraming) {
  const std::string piece(64 << 10, 'x');
  struct test_case {
    std::string name;
    std::string head;
    std::string piece;
  };
  const std::vector<test_case> cases = {
      {"chunked", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + piece + "\r\n"},
      // Without a length a request has no body: what follows is read as the next request.
      {"no length, read until close", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\n\r\n", piece},
      {"one huge chunk", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             "40000000\r\n",
       piece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection connection(port_);
    bool refused = !connection.send(c.head);
    for (int sent = 0; !refused && sent < 256; ++sent) refused = !connection.send(c.piece);
    EXPECT_TRUE(refused || connection.closed_by_server()) << "16 MiB of body read";
  }
  expect_honest_call_answered();
}

TEST_F(StandinHttp, SlowAndIdleClientsNeitherStarveHonestCallsNorStay) {
  std::vector<std::unique_ptr<raw_connection>> slow, idle;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<raw_connection>(port_));
    slow.back()->send("POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nX-Slow: 1\r\n");
  }
  for (int i = 0; i < 32; ++i) {
    // A body promised and never sent.
    slow.push_back(std::make_unique<raw_connection>(port_));
    slow.back()->send(http_request(GETBLOCKCOUNT, GOOD_AUTH).substr(0, 150 + GETBLOCKCOUNT.size() / 2));
  }
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<raw_connection>(port_));
  for (int i = 0; i < 10; ++i) expect_honest_call_answered();
  // Past their head or body limit (1 s here) they are dropped, without a reply.
  for (auto& connection : slow) EXPECT_TRUE(connection->closed_by_server());
  // Idle connections go after the idle limit (3 s here).
  for (auto& connection : idle) EXPECT_TRUE(connection->closed_by_server());
}

TEST_F(StandinHttp, KeptConnectionHasNoRequestCapAndOutlivesAShortPause) {
  EXPECT_EQ(virezedad::server_limits{}.idle, 30s) << "a node keeps idle connections 30 s";
  raw_connection connection(port_);
  for (int i = 0; i < 200; ++i) {
    const auto reply = call(connection, GETBLOCKCOUNT);
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->headers.at("connection"), "keep-alive");
  }
  std::this_thread::sleep_for(1500ms);  // longer than the old 1 s, shorter than the test's 3 s limit
  ASSERT_TRUE(call(connection, GETBLOCKCOUNT));
}

TEST_F(StandinHttp, PipelinedAndHalfClosedRequestsAreAnsweredInOrder) {
  struct test_case {
    int requests;
    bool half_close;
  };
  int wallet = 0;
  for (const test_case c : {test_case{1, true}, test_case{3, false}, test_case{3, true}}) {
    SCOPED_TRACE(std::to_string(c.requests) + (c.half_close ? " then half-close" : ""));
    raw_connection connection(port_);
    std::string requests;
    std::vector<std::string> names;
    for (int i = 0; i < c.requests; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "w%d", ++wallet);  // GCC 12 at -O2 warns wrongly (-Wrestrict) on "w" + a string
      names.push_back(name);
      const json body = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "createwallet"}, {"params", {names.back()}}};
      requests += http_request(body.dump(), GOOD_AUTH);
    }
    connection.send(requests);
    if (c.half_close) connection.shutdown_write();
    for (int i = 0; i < c.requests; ++i) {
      const auto reply = connection.read_reply();
      ASSERT_TRUE(reply) << "reply " << i;
      const json body = json::parse(reply->body);
      EXPECT_EQ(body["id"], i);
      EXPECT_EQ(body["result"]["name"], names[i]);
    }
    if (c.half_close) {
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

TEST_F(StandinHttp, StopIsAnsweredDuringLongMiningAndShutdownDropsIdleConnections) {
  std::vector<std::unique_ptr<raw_connection>> miners = start_endless_miners(8);
  raw_connection idle(port_);
  ASSERT_TRUE(call(idle, GETBLOCKCOUNT));

  raw_connection stopper(port_);
  const auto stopped = call(stopper, R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::parse(stopped->body)["result"], "virezedad stopping");
  ASSERT_TRUE(virezedad::wait_for_shutdown(*node_, 0ms));
  stop();  // returns only once every call has ended and every connection is gone
  for (auto& miner : miners) {
    const auto reply = miner->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(reply->body)["result"], json::array());
    EXPECT_TRUE(miner->closed_by_server());
  }
  EXPECT_TRUE(idle.closed_by_server());
}

// Two endless calls fill the queue: others that need a worker get 503, yet "stop" and the
// calls answered from memory are answered.
TEST_F(StandinHttp, StopIsAnsweredWhateverTheQueueHolds) {
  limits_.max_calls = 2;
  std::vector<std::unique_ptr<raw_connection>> miners = start_endless_miners(2);
  // The miners' requests reach the loop in some order with this one; once it is refused the queue is full.
  bool full = false;
  for (int attempt = 0; attempt < 1000 && !full; ++attempt) {
    raw_connection other(port_);
    const auto reply = call(other, GETBLOCKCHAININFO);
    ASSERT_TRUE(reply);
    full = reply->status == 503;
  }
  ASSERT_TRUE(full) << "the two mining calls never filled the queue";
  expect_honest_call_answered();
  raw_connection stopper(port_);
  const auto stopped = call(stopper, R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(json::parse(stopped->body)["result"], "virezedad stopping");
  EXPECT_TRUE(virezedad::wait_for_shutdown(*node_, 0ms));
}

// A worker thread the system cannot give costs that call a 503, not the node; "stop" and
// getblockcount need none.
TEST_F(StandinHttp, WorkerThreadThatCannotStartAnswers503) {
  stop();
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  limits_.start_thread = [refuse](std::function<void()> body) {
    if (*refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  start(easy_mining(), "threads");
  {
    raw_connection connection(port_);
    const auto reply = call(connection, GETBLOCKCHAININFO);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
  }
  expect_honest_call_answered();
  *refuse = false;
  raw_connection connection(port_);
  const auto reply = call(connection, GETBLOCKCHAININFO);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  raw_connection stopper(port_);
  const auto stopped = call(stopper, R"({"jsonrpc": "2.0", "id": 1, "method": "stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::parse(stopped->body)["result"], "virezedad stopping");
}

// Worker threads end once idle; a later call starts one again.
TEST_F(StandinHttp, IdleWorkerThreadsEnd) {
  stop();
  limits_.worker_idle = 0ms;
  start(easy_mining(), "idle");
  std::vector<std::unique_ptr<raw_connection>> connections;
  for (int i = 0; i < 8; ++i) {
    connections.push_back(std::make_unique<raw_connection>(port_));
    connections.back()->send(http_request(GETBLOCKCHAININFO, GOOD_AUTH));
  }
  for (auto& connection : connections) ASSERT_TRUE(connection->read_reply());
  EXPECT_TRUE(virezedad::rpc_server_wait_for_workers(*server_, 0, 20s));
  raw_connection again(port_);
  const auto reply = call(again, GETBLOCKCHAININFO);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(virezedad::rpc_server_wait_for_workers(*server_, 0, 20s));
}

// Clients that never read a large reply: once the replies waiting pass the limit, calls that
// need a worker wait to start (getblockcount does not), and start as the output drains.
TEST_F(StandinHttp, RepliesNobodyReadsAreBoundedInAll) {
  stop();
  // Loopback takes up to about 4 MiB of a reply nobody reads into its socket buffers; the
  // rest waits in the node's output. Two started 7 MiB replies pass a 4 MiB limit.
  limits_.max_waiting_output = 4 << 20;
  // The held replies are read one after another, each slow to build in a sanitizer build on a
  // busy machine: none may be dropped unread meanwhile.
  limits_.write = 120s;
  start(easy_mining(), "output");
  for (const char letter : {'a', 'b'}) result_of(*node_, "createwallet", {std::string(3'500'000, letter)});
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"listwalletdir"})";
  // One call at a time: each either begins its reply or is held.
  const auto started_or_held = [this](raw_connection& client, std::size_t held_before) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (virezedad::rpc_server_output(*server_).held > held_before) return false;
      pollfd readable{client.fd(), POLLIN, 0};
      if (::poll(&readable, 1, 5) > 0) return true;
    }
    ADD_FAILURE() << "the call neither began its reply nor was held";
    return false;
  };
  std::vector<std::unique_ptr<raw_connection>> started, held;
  for (int i = 0; i < 4; ++i) {
    auto client = std::make_unique<raw_connection>(port_);
    const std::size_t held_before = virezedad::rpc_server_output(*server_).held;
    client->send(http_request(list, GOOD_AUTH));
    (started_or_held(*client, held_before) ? started : held).push_back(std::move(client));
  }
  const virezedad::rpc_output_state output = virezedad::rpc_server_output(*server_);
  EXPECT_FALSE(started.empty());
  ASSERT_FALSE(held.empty()) << "four unread replies of 7 MiB stayed under 4 MiB";
  EXPECT_EQ(output.held, held.size());
  EXPECT_LT(output.peak, (4u << 20) + 7'100'000) << "a call began while the output was full";
  expect_honest_call_answered();
  started.clear();
  for (auto& client : held) {
    const auto reply = client->read_reply(120s);
    ASSERT_TRUE(reply);
    // Both names, whole: the reply was built once its call started, not cut.
    EXPECT_GT(reply->body.size(), 7'000'000u);
    EXPECT_NE(reply->body.find("\"result\""), std::string::npos);
  }
  EXPECT_EQ(virezedad::rpc_server_output(*server_).held, 0u);
}

// At the connection cap a new client pushes out the oldest idle one and is answered.
TEST_F(StandinHttp, NewConnectionPastTheCapClosesTheOldestIdleOne) {
  stop();
  limits_.max_connections = 4;
  start(easy_mining(), "cap");
  std::vector<std::unique_ptr<raw_connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<raw_connection>(port_));
    ASSERT_TRUE(call(*idle.back(), GETBLOCKCOUNT));  // accepted and idle again, in this order
  }
  expect_honest_call_answered();
  EXPECT_TRUE(idle.front()->closed_by_server());
  ASSERT_TRUE(call(*idle.back(), GETBLOCKCOUNT)) << "a newer idle connection was closed instead";
}

// At the connection cap with every connection in a call, a new client gets 503 at once and
// the calls go on.
TEST_F(StandinHttp, NewConnectionPastTheCapWithNoneIdleGets503) {
  limits_.max_connections = 2;
  std::vector<std::unique_ptr<raw_connection>> miners = start_endless_miners(2);
  for (int i = 0; i < 20'000 && virezedad::rpc_server_calls(*server_) < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(virezedad::rpc_server_calls(*server_), 2u);
  raw_connection refused(port_);
  const auto reply = call(refused, GETBLOCKCOUNT);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_EQ(virezedad::rpc_server_calls(*server_), 2u);
}

// Out of descriptors, the node stops accepting for a pause instead of failing again at once,
// and once descriptors are free it takes the waiting client and answers it.
TEST_F(StandinHttp, OutOfDescriptorsAcceptingPausesThenGoesOn) {
  stop();
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  limits_.on_accept_pause = [&](std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex);
    pauses.push_back(pause);
  };
  start(easy_mining(), "descriptors");
  const auto paused = [&] {
    std::lock_guard lock(mutex);
    return !pauses.empty();
  };
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // No descriptor can be made from here on: the lowest free one is at the limit.
  const int lowest_free = ::dup(client);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (int i = 0; i < 20'000 && connected && !paused(); ++i) std::this_thread::sleep_for(1ms);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(paused()) << "the node never ran out of descriptors";
  EXPECT_EQ(pauses.front(), 100ms);

  const std::string request = http_request(GETBLOCKCOUNT, GOOD_AUTH);
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd ready{client, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 20'000), 1) << "the waiting client was never answered";
  char head[16] = {};
  EXPECT_GT(::recv(client, head, sizeof head - 1, 0), 0);
  EXPECT_EQ(std::string(head).substr(0, 12), "HTTP/1.1 200");
  ::close(client);
  expect_honest_call_answered();
}

// One client keeps one connection more than the cap open, each with a half-sent head, and
// opens another whenever the node drops one: every newcomer pushes out the oldest of them, so
// a client that sends its whole request at once is answered, and so is "stop".
TEST_F(StandinHttp, HalfSentHeadsPastTheCapLockNobodyOut) {
  stop();
  limits_.max_connections = 4;
  limits_.head = 60s;  // the heads stay for the whole test unless pushed out
  start(easy_mining(), "loris");
  std::deque<std::unique_ptr<raw_connection>> loris;
  const auto open_half_head = [&] {
    auto connection = std::make_unique<raw_connection>(port_);
    // The whole request before the half head is answered once the node has read both, so the
    // connection is in its head when the reply arrives.
    connection->send(http_request(GETBLOCKCOUNT, GOOD_AUTH) + "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const auto reply = connection->read_reply();
    loris.push_back(std::move(connection));
    return reply && reply->status == 200;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open_half_head()) << "half head " << i;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expect_honest_call_answered();
    EXPECT_TRUE(loris.front()->closed_by_server()) << "the oldest half head was not pushed out";
    loris.pop_front();
    ASSERT_TRUE(open_half_head());
  }
  raw_connection stopper(port_);
  const auto stopped = call(stopper, R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::parse(stopped->body)["result"], "virezedad stopping");
}

// Waits until exactly `count` calls are held; false when that never happens.
bool held_calls_reach(virezedad::rpc_server& server, std::size_t count) {
  for (int i = 0; i < 20'000; ++i) {
    if (virezedad::rpc_server_output(server).held == count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Calls that wait to start are bounded in number and in the request bytes they keep: past
// either bound a call gets 503 at once and debug.log says so once; a held client whose
// connection is reset makes room; the calls answered on the loop go on.
TEST_F(StandinHttp, HeldCallsAreBoundedInNumberAndBytes) {
  struct test_case {
    std::string name;
    std::vector<std::size_t> held;  // leading blanks of each held request
    std::size_t refused;            // ... of the one past the bound
  };
  const std::vector<test_case> cases = {
      {"calls", {0, 0, 0}, 0},
      {"bytes", {40'000}, 30'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    limits_.max_other_calls = 0;  // every call that needs a worker waits
    limits_.max_held_calls = 3;
    limits_.max_held_bytes = 64 << 10;
    start(easy_mining(), c.name);
    const auto request = [](std::size_t blanks) {
      return http_request(std::string(blanks, ' ') + GETBLOCKCHAININFO, GOOD_AUTH);
    };
    std::vector<std::unique_ptr<raw_connection>> held;
    for (const std::size_t blanks : c.held) {
      held.push_back(std::make_unique<raw_connection>(port_));
      held.back()->send(request(blanks));
      ASSERT_TRUE(held_calls_reach(*server_, held.size()));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      raw_connection refused(port_);
      refused.send(request(c.refused));
      const auto reply = refused.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 503);
    }
    EXPECT_EQ(virezedad::rpc_server_output(*server_).held, c.held.size());
    expect_honest_call_answered();
    const std::string log = read_file(node_->network_dir / "debug.log");
    const std::string line = "WARNING: request rejected because the RPC queue is full";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";
    const linger reset{1, 0};
    ::setsockopt(held.front()->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    held.front().reset();
    ASSERT_TRUE(held_calls_reach(*server_, c.held.size() - 1)) << "a client that went stayed held";
    raw_connection again(port_);
    again.send(request(c.refused));
    EXPECT_TRUE(held_calls_reach(*server_, c.held.size())) << "no room after a held client went";
  }
}

// Bodies being read on all connections are bounded together: past the bound a request gets
// 503 before its body is read (a chunked one as it grows), and once a body is read whole its
// room is free again.
TEST_F(StandinHttp, BodiesBeingReadAreBoundedTogether) {
  stop();
  limits_.max_reading_bytes = 100'000;
  start(easy_mining(), "reading");
  const std::string body = std::string(79'000, ' ') + GETBLOCKCHAININFO;
  raw_connection slow(port_);
  const std::string whole = http_request(body, GOOD_AUTH);
  slow.send(whole.substr(0, whole.size() - 1000));  // most of the body, with its 80 KB announced
  struct test_case {
    std::string name;
    std::string request;
  };
  const std::vector<test_case> cases = {
      {"length", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nContent-Length: 30000\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      "7530\r\n" + std::string(30'000, ' ') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection refused(port_);
    refused.send(c.request);
    const auto reply = refused.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
  }
  expect_honest_call_answered();  // a small body still fits
  slow.send(whole.substr(whole.size() - 1000));
  const auto done = slow.read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  raw_connection again(port_);
  const auto reply = call(again, body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << "the room of a body read whole was not given back";
}

// "stop" with a body past 4 KiB, or inside a batch, is answered while every other call waits;
// a batch does not run its members after a "stop".
TEST_F(StandinHttp, StopInALargeBodyOrABatchIsNeverHeld) {
  const std::string stop_call = R"({"jsonrpc":"2.0","id":"s","method":"stop"})";
  struct test_case {
    std::string name;
    std::string body;
    std::string reply;
  };
  const std::vector<test_case> cases = {
      {"long id", R"({"jsonrpc":"2.0","id":")" + std::string(5000, 'i') + R"(","method":"stop"})",
       R"({"jsonrpc":"2.0","result":"virezedad stopping","id":")" + std::string(5000, 'i') + R"("})"},
      {"leading blanks", std::string(5000, ' ') + stop_call,
       R"({"jsonrpc":"2.0","result":"virezedad stopping","id":"s"})"},
      {"batch",
       "[" + GETBLOCKCOUNT + "," + stop_call + R"(,{"jsonrpc":"2.0","id":2,"method":"createwallet","params":["late"]}])",
       R"([{"jsonrpc":"2.0","result":0,"id":1},{"jsonrpc":"2.0","result":"virezedad stopping","id":"s"},)"
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"Shutting down"},"id":2}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    limits_.max_other_calls = 0;
    start(easy_mining(), c.name);
    raw_connection waiting(port_);
    waiting.send(http_request(GETBLOCKCHAININFO, GOOD_AUTH));
    ASSERT_TRUE(held_calls_reach(*server_, 1));
    raw_connection stopper(port_);
    const auto reply = call(stopper, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body), json::parse(c.reply));
    EXPECT_TRUE(virezedad::wait_for_shutdown(*node_, 0ms));
    EXPECT_FALSE(std::filesystem::exists(virezedad::wallet_directory(node_->wallets, "late")));
  }
}

// The heap's free memory goes back to the system after a call whose request or reply was
// large, and once a burst of small pieces (many connections at once) is over; small calls
// alone hand nothing back, as doing so costs each of them a walk over the heap.
TEST_F(StandinHttp, MemoryGoesBackAfterLargeCallsAndBursts) {
  const auto handbacks = [&] { return virezedad::rpc_server_output(*server_).handbacks; };
  for (int i = 0; i < 3; ++i) expect_honest_call_answered();
  raw_connection worker_call(port_);
  ASSERT_TRUE(call(worker_call, GETBLOCKCHAININFO));
  EXPECT_EQ(handbacks(), 0u);

  struct Case {
    const char* what;
    std::function<void()> burst;
  };
  const std::vector<Case> cases = {
      {"a large request",
       [&] {
         raw_connection connection(port_);
         const auto reply = call(connection, R"({"jsonrpc":"2.0","id":")" + std::string(2 << 20, 'x') +
                                                 R"(","method":"getblockchaininfo"})");
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->status, 200);
       }},
      {"many small connections at once",
       [&] {
         std::vector<std::unique_ptr<raw_connection>> many;
         // More than the node counts as a burst (256 at once).
         for (int i = 0; i < 300; ++i)
           many.push_back(std::make_unique<raw_connection>(port_));
         // Answered after every one of them has been taken in.
         expect_honest_call_answered();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = handbacks();
    c.burst();
    bool handed_back = false;
    for (int i = 0; i < 20'000 && !handed_back; ++i) {
      handed_back = handbacks() > before;
      if (!handed_back) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(handed_back);
  }
}

// A batch's replies count as they are made: past the bound its other members are answered
// -7 without being run (a notification gets nothing), so one request cannot make the node
// build an unbounded reply.
TEST_F(StandinHttp, BatchReplyIsBounded) {
  stop();
  limits_.max_batch_reply_bytes = 250'000;
  start(easy_mining(), "batch");
  result_of(*node_, "createwallet", {std::string(100'000, 'w')});  // listwalletdir: about 100 KB
  json batch = json::array();
  for (int i = 0; i < 10; ++i) batch.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "listwalletdir"}});
  batch.push_back({{"jsonrpc", "2.0"}, {"method", "createwallet"}, {"params", {"notified"}}});
  raw_connection connection(port_);
  const auto reply = call(connection, batch.dump());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_LT(reply->body.size(), 400'000u);
  const json replies = json::parse(reply->body);
  ASSERT_EQ(replies.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["id"], i);
    if (i < 3) {
      EXPECT_EQ(replies[i]["result"]["wallets"].size(), 1u);
    } else {
      EXPECT_EQ(replies[i]["error"]["code"], -7);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(virezedad::wallet_directory(node_->wallets, "notified")));
}

TEST(StandinDescriptors, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(virezedad::raise_descriptor_limit(), before.rlim_max);
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
