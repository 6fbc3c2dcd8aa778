// The HTTP details of the RPC transport: how refusals end, and the corners of the protocol a
// careless or hostile client reaches.
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "standin_server.h"

namespace {

using namespace standin;

// A refused request's body is still on its way when the refusal goes out. The server reads
// and drops it before closing, so the client finishes sending, reads the refusal and sees an
// orderly end instead of a reset.
TEST_F(StandinHttp, RefusalsEndWithoutAReset) {
  stop();
  limits_.linger = 60s;  // the client's half-close ends each linger
  start(easy_mining(), "linger");
  const std::string body(1 << 20, 'x');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct test_case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<test_case> cases = {
      {"no credentials", "POST / HTTP/1.1\r\n" + length + "\r\n", 401},
      {"wrong credentials", "POST / HTTP/1.1\r\nAuthorization: " + basic("alice", "wrong") + "\r\n" + length + "\r\n",
       401},
      {"body too large", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nContent-Length: 5242880\r\n\r\n",
       413},
      {"compressed body",
       "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nContent-Encoding: gzip\r\n" + length + "\r\n", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection connection(port_);
    bool sent = false;
    std::thread sender([&] {
      sent = connection.send(c.head + body);
      connection.shutdown_write();
    });
    const auto reply = connection.read_reply();
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(sent) << "the server stopped taking the body";
    EXPECT_TRUE(connection.closed_by_server());
    EXPECT_FALSE(connection.was_reset());
  }
  expect_honest_call_answered();
}


// Each case sends `first` and reads a reply, then, when there is one, sends `second` and reads
// another.
TEST_F(StandinHttp, ProtocolCornersAreAnsweredAsHttp11Says) {
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::ostringstream size;
  size << std::hex << GETBLOCKCOUNT.size();
  const std::string chunks = size.str() + "\r\n" + GETBLOCKCOUNT + "\r\n0\r\n";
  const std::string request = http_request(GETBLOCKCOUNT, GOOD_AUTH);
  const auto with_line = [&](const std::string& line) { return line + request.substr(request.find("\r\n")); };
  const auto with_head = [&](const std::string& extra) { return http_request(GETBLOCKCOUNT, GOOD_AUTH, "/", extra); };
  struct test_case {
    std::string name;
    std::string first;
    int first_status;
    std::string second;  // empty: none
    int second_status;
    int interim;  // "100 Continue" heads before the first reply
  };
  const std::vector<test_case> cases = {
      // The next request's first bytes arrive with the first one, and are read on their own.
      {"a request after an Upgrade", with_head("Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n") +
                                         request.substr(0, 20),
       200, request.substr(20), 200, 0},
      {"an Authorization trailer",
       chunked_head + chunks + "Authorization: " + basic("alice", "wrong") + "\r\nX-After: 1\r\n\r\n",
       200, "", 0, 0},
      {"a trailer", chunked_head + chunks + "X-Checksum: 1\r\n\r\n", 200, "", 0, 0},
      {"a coding before chunked", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH +
                                      "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunks + "\r\n",
       501, "", 0, 0},
      {"HTTP/1.1 expecting 100", with_head("Expect: 100-continue\r\n"), 200, "", 0, 1},
      {"HTTP/1.0 expecting 100", with_line("POST / HTTP/1.0").substr(0, request.find("Content-Length")) +
                                     "Expect: 100-continue\r\n" + request.substr(request.find("Content-Length")),
       200, "", 0, 0},
      {"a blank before the colon", "POST / HTTP/1.1\r\nAuthorization: " + GOOD_AUTH + "\r\nContent-Length : " +
                                       std::to_string(GETBLOCKCOUNT.size()) + "\r\n\r\n" + GETBLOCKCOUNT,
       400, "", 0, 0},
      {"HTTP/2.0", with_line("POST / HTTP/2.0"), 505, "", 0, 0},
      // No body and no length, and the connection goes on.
      {"a notification", http_request(R"({"jsonrpc":"2.0","method":"getblockcount"})", GOOD_AUTH), 204, request, 200,
       0},
      {"HTTP/1.0", with_line("POST / HTTP/1.0"), 200, "", 0, 0},
      {"scheme in lower case", http_request(GETBLOCKCOUNT, "basic " + GOOD_AUTH.substr(6)), 200, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_connection connection(port_);
    ASSERT_TRUE(connection.send(c.first));
    const auto first = connection.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.first_status);
    EXPECT_EQ(first->interim, c.interim);
    // Every reply is dated, as an origin server's must be.
    EXPECT_TRUE(first->headers.contains("date") && first->headers.at("date").ends_with(" GMT"));
    EXPECT_EQ(first->headers.contains("content-length"), first->status != 204);
    if (c.second.empty()) continue;
    ASSERT_TRUE(connection.send(c.second));
    const auto second = connection.read_reply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, c.second_status);
  }
}

// A failed login waits out its delay on the loop thread, so however many wait, an honest call
// still finds a worker; failures are logged, at most one line per interval.
TEST_F(StandinHttp, FailedLoginsAreSlowedWithoutAWorkerAndLoggedSparingly) {
  struct recorded_delays {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::chrono::milliseconds> asked;
  };
  struct test_case {
    std::string name;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds log_interval;
    std::size_t lines;  // in debug.log for the 8 failures
  };
  const std::vector<test_case> cases = {
      {"a delay no test outlasts, one line an hour", 1h, 1h, 1},
      {"a short delay, every failure logged", 1ms, 0ms, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    auto record = std::make_shared<recorded_delays>();
    limits_.max_calls = 2;
    limits_.failed_login_delay = c.delay;
    limits_.failed_login_log_interval = c.log_interval;
    limits_.on_login_delay = [record](std::chrono::milliseconds delay) {
      std::lock_guard lock(record->mutex);
      record->asked.push_back(delay);
      record->added.notify_all();
    };
    const std::string subdirectory = c.lines == 1 ? "hour" : "short";
    start(easy_mining(), subdirectory);
    std::vector<std::unique_ptr<raw_connection>> guessers;
    for (int i = 0; i < 8; ++i) {
      guessers.push_back(std::make_unique<raw_connection>(port_));
      guessers.back()->send(http_request(GETBLOCKCOUNT, i % 2 ? basic("alice", std::to_string(i)) : ""));
    }
    {
      std::unique_lock lock(record->mutex);
      ASSERT_TRUE(record->added.wait_for(lock, 20s, [&] { return record->asked.size() == 8; }));
      EXPECT_EQ(record->asked, std::vector<std::chrono::milliseconds>(8, c.delay));
    }
    // More guessers than calls may run at once, yet the honest call is not refused.
    expect_honest_call_answered();
    if (c.delay < 1h) {
      for (auto& guesser : guessers) {
        const auto reply = guesser->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
      }
    }
    const std::string log = read_file(dir_.path / subdirectory / "testnet3" / "debug.log");
    std::size_t lines = 0;
    for (auto at = log.find("incorrect password attempt from 127.0.0.1:"); at != std::string::npos;
         at = log.find("incorrect password attempt", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.lines) << log;
  }
}

}  // namespace
