// The HTTP details of the RPC transport: how refusals end, and the corners of the protocol a
// careless or hostile client reaches.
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

}  // namespace

}  // namespace
