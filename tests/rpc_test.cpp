// The JSON-RPC client: the request it sends and how it reads every kind of reply.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/durations.h"
#include "rpc/peer_owner.h"
#include "rpc/rpc.h"
#include "rpc/wire.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/raw_server.h"
#include "support/stranger.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"
#include "wallets/wallets.h"

using namespace std::chrono_literals;

// These three fixtures add nothing to ToolTest. Their separate names give separate suites in the
// test listing and filters, while each test still runs with the set-up it inherits.
class RequestBody : public ToolTest {};
class WalletEndpoint : public ToolTest {};
class ValueText : public ToolTest {};

// The comparison is on the whole text, so key order, the space after each colon and comma, and the
// form of every escape are part of what is kept. Parsing both sides first would let changes in any
// of these through.
TEST_F(RequestBody, IsByteExact) {
  struct Case {
    const char* name;
    std::string method;
    ojson params;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no params", "getblockcount", ojson::array(),
       R"({"method": "getblockcount", "params": [], "jsonrpc": "2.0", "id": "orva-miner-tool-rpc-call"})"},
      {"not a list", "listwallets", ojson(),
       R"({"method": "listwallets", "params": [], "jsonrpc": "2.0", "id": "orva-miner-tool-rpc-call"})"},
      {"integers and text", "generatetoaddress", ojson::array({1, "tb1qabc", 1000000}),
       R"({"method": "generatetoaddress", "params": [1, "tb1qabc", 1000000], "jsonrpc": "2.0", "id": "orva-miner-tool-rpc-call"})"},
      {"non-ASCII and escapes", "createwallet", ojson::array({"ñandú \"q\"\\\n\t\x01"}),
       R"({"method": "createwallet", "params": ["\u00f1and\u00fa \"q\"\\\n\t\u0001"], "jsonrpc": "2.0", "id": "orva-miner-tool-rpc-call"})"},
      {"above U+FFFF", "createwallet", ojson::array({"a😀"}),
       R"({"method": "createwallet", "params": ["a\ud83d\ude00"], "jsonrpc": "2.0", "id": "orva-miner-tool-rpc-call"})"},
      {"invalid UTF-8 stays ASCII", "createwallet", ojson::array({std::string("a\xff" "b")}),
       R"({"method": "createwallet", "params": ["a\ufffdb"], "jsonrpc": "2.0", "id": "orva-miner-tool-rpc-call"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_request_body(c.method, c.params), c.body) << c.name;
}

// Letters, digits and the signs - . _ ~ stay as they are; other bytes become % and two upper-case
// hex digits. The encoding works on bytes, not characters, so ñ, which is C3 B1 in UTF-8, gives
// two escapes.
TEST_F(WalletEndpoint, EncodesEveryByteButTheUnreserved) {
  struct Case {
    std::string name;
    std::string path;
  };
  // The slash must be escaped, or a wallet name could add path segments: "a/../../" has to stay
  // one segment, a%2F..%2F..%2F, with its dots untouched. The same goes for ? and #, which would
  // otherwise start a query or a fragment, and for %, which would read as an escape.
  const std::vector<Case> cases = {
      {"minero-1_a.b~", "wallet/minero-1_a.b~"},
      {"a b", "wallet/a%20b"},
      {"a/../../", "wallet/a%2F..%2F..%2F"},
      {"x?y#z", "wallet/x%3Fy%23z"},
      {"%", "wallet/%25"},
      {"+", "wallet/%2B"},
      {"ñ", "wallet/%C3%B1"},
  };
  // The base ends in a slash and the expected URL is a plain join, so "a b" must give the base
  // followed by wallet/a%20b, with no doubled or lost slash.
  set_rpc_url("http://127.0.0.1:17870/");
  for (const auto& c : cases) EXPECT_EQ(wallet_endpoint(c.name), "http://127.0.0.1:17870/" + c.path) << c.name;
}

class RpcClient : public ToolTest {
 protected:
  void SetUp() override {
    // The password holds a colon and a non-ASCII letter on purpose. Basic authentication joins
    // user and password with a colon and splits at the first one, so only the user name must be
    // free of colons.
    set_rpc_credentials("kadrim", "s3cret:ñ");
    shorten_durations();
  }
  // The tests call the client without giving it this node's URL, so they count on creating a
  // FakeNode being enough to direct the client to it. A test that points the client elsewhere and
  // then needs this node again has to call set_rpc_url(node.url()).
  FakeNode node;
};

TEST_F(RpcClient, SendsHeadersAndBodyToTheChosenEndpoint) {
  node.answer("getnewaddress", "tb1qxyz");
  // A wallet name selects the wallet's own path; the empty name in the next call selects the root
  // path.
  EXPECT_EQ(call_rpc("getnewaddress", ojson::array(), "mi wallet/ñ"), ojson("tb1qxyz"));
  node.answer("getblockcount", 7);
  EXPECT_EQ(call_rpc("getblockcount", ojson::array(), ""), ojson(7));

  // Requests are kept in the order of the calls, so index 0 is the wallet call and index 1 the
  // call to the root.
  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/wallet/mi%20wallet%2F%C3%B1");
  EXPECT_EQ(requests[1].path, "/");
  EXPECT_EQ(requests[1].content_type, "application/json");
  // The header is rebuilt here from the same credentials as in SetUp, with ñ as its UTF-8 bytes.
  // Changing them there means changing them here.
  std::string expected = "Basic " + QByteArray("kadrim:s3cret:ñ").toBase64().toStdString();
  EXPECT_EQ(requests[1].authorization, expected);
  EXPECT_EQ(requests[1].body, build_request_body("getblockcount", ojson::array()));
}

struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  // Names the one way a case may end. An other_failure is recognised by its exception type alone,
  // so its text stays empty in the table and is not compared. A dialog case returns no value and
  // shows exactly one error dialog.
  enum { value, absent, rpc_failure, other_failure, dialog } expect;
  std::string text;  // the value's dump, the failure's text or the dialog's text
};

TEST_F(RpcClient, TurnsEveryReplyIntoItsOutcome) {
  // An "error" counts as set only when it is something other than null, false, 0, "", {} or [];
  // once set, it wins over any result. A missing message reads "Desconocido" and a missing code
  // "N/A". With the non-200 statuses listed here the body has no say: the 500 case carries an RPC
  // error whose message must not appear.
  const std::vector<ReplyCase> cases = {
      {"value", 200, R"({"result": 5, "error": null})", ReplyCase::value, "5"},
      {"zero is a value", 200, R"({"result": 0, "error": null})", ReplyCase::value, "0"},
      {"null result", 200, R"({"result": null, "error": null})", ReplyCase::absent, ""},
      {"error false", 200, R"({"result": "ok", "error": false})", ReplyCase::value, "\"ok\""},
      {"error 0", 200, R"({"result": "ok", "error": 0})", ReplyCase::value, "\"ok\""},
      {"error empty text", 200, R"({"result": "ok", "error": ""})", ReplyCase::value, "\"ok\""},
      {"error empty object", 200, R"({"result": "ok", "error": {}})", ReplyCase::value, "\"ok\""},
      {"error empty list", 200, R"({"result": "ok", "error": []})", ReplyCase::value, "\"ok\""},
      {"error set wins over result", 200,
       R"({"result": 1, "error": {"code": -18, "message": "Wallet not found"}})", ReplyCase::rpc_failure,
       "Error RPC: Wallet not found (Código: -18)"},
      {"no message", 200, R"({"error": {"code": -1}})", ReplyCase::rpc_failure,
       "Error RPC: Desconocido (Código: -1)"},
      {"no code", 200, R"({"error": {"message": "boom"}})", ReplyCase::rpc_failure,
       "Error RPC: boom (Código: N/A)"},
      {"code as text", 200, R"({"error": {"code": "x", "message": "<b>m</b>"}})", ReplyCase::rpc_failure,
       "Error RPC: <b>m</b> (Código: x)"},
      {"error not an object", 200, R"({"result": 1, "error": "bad"})", ReplyCase::other_failure, ""},
      {"not JSON", 200, "<html>hi</html>", ReplyCase::other_failure, ""},
      {"not an object", 200, "[1, 2]", ReplyCase::other_failure, ""},
      {"no result", 200, R"({"error": null})", ReplyCase::other_failure, ""},
      {"401", 401, "", ReplyCase::dialog, "Error 401: Autenticación Fallida. Revisa credenciales."},
      {"500 with an error body", 500, R"({"result": null, "error": {"code": -1, "message": "hidden"}})",
       ReplyCase::dialog, "Error HTTP 500: Internal Server Error"},
      {"404", 404, "", ReplyCase::dialog, "Error HTTP 404: Not Found"},
      // A redirection is no answer, whatever its body holds.
      {"302 with a result", 302, R"({"result": 5, "error": null})", ReplyCase::dialog, "Error HTTP 302: Found"},
      {"308 with a result", 308, R"({"result": 5, "error": null})", ReplyCase::dialog,
       "Error HTTP 308: Permanent Redirect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.status("m", c.status, c.body);
    // Has to come before the call, because the dialog opens inside call_rpc and is answered there.
    if (c.expect == ReplyCase::dialog) queue_dialog_answer();
    try {
      auto result = call_rpc("m");
      if (c.expect == ReplyCase::value) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->dump(), c.text);
      } else {
        // A null result and an HTTP error both come back as no value, so this line accepts either;
        // the dialog check below tells them apart. A returned value or none where a failure was
        // expected also ends up here and fails.
        EXPECT_TRUE(c.expect == ReplyCase::absent || c.expect == ReplyCase::dialog);
        EXPECT_FALSE(result.has_value());
      }
    } catch (const RpcError& e) {
      // Each handler checks the expected kind, so a case that throws where it should return, or
      // throws the wrong type, fails instead of passing unnoticed.
      EXPECT_EQ(c.expect, ReplyCase::rpc_failure);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const RpcExchangeError&) {
      EXPECT_EQ(c.expect, ReplyCase::other_failure);
    }
    // Taken in every case, not only where a dialog is expected: an unexpected dialog then fails
    // its own case, and the next one starts with an empty list.
    auto dialogs = take_answered_dialogs();
    if (c.expect == ReplyCase::dialog) {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].kind, DialogKind::error);
      EXPECT_EQ(dialogs[0].title, "Error RPC");
      EXPECT_EQ(dialogs[0].text, c.text);
    } else {
      EXPECT_TRUE(dialogs.empty());
    }
  }
}

namespace {

// A loopback port that nothing listens on: bound, then closed.
std::string free_port_url() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the value initialisation, which asks the kernel to pick a free one at
  // bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Overwrites the address with the one really bound; before this the port in it is still 0. It is
  // in network byte order, hence the ntohs below.
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

}  // namespace

TEST_F(RpcClient, AbsentResultsTellWhy) {
  struct Case {
    const char* name;
    // Run just before the calls of its case, not when the table is built, so each case can replace
    // what the one before it set up.
    std::function<void()> node;  // sets up "m"
    Absence absence;
    long http_status;
    std::string text;
  };
  // The "no connection" case points the client at this dead port, so it has to stay the last one:
  // the cases before it need the fake node.
  const std::string refused = free_port_url();
  const std::vector<Case> cases = {
      {"null result", [&] { node.answer("m", nullptr); }, Absence::null_result, 0, ""},
      {"HTTP 500", [&] { node.status("m", 500); }, Absence::http_error, 500,
       "el nodo respondió con el estado HTTP 500"},
      {"HTTP 401", [&] { node.status("m", 401); }, Absence::http_error, 401,
       "el nodo respondió con el estado HTTP 401"},
      {"no connection", [&] { set_rpc_url(refused); }, Absence::no_connection, 0, "el nodo no respondió"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.node();
    queue_dialog_answer();  // for each of the two calls, where the status shows one
    queue_dialog_answer();
    RpcOutcome outcome = call_rpc_outcome("m");
    EXPECT_FALSE(outcome.value.has_value());
    EXPECT_EQ(outcome.absence, c.absence);
    EXPECT_EQ(outcome.http_status, c.http_status);
    EXPECT_EQ(absence_text(outcome), c.text);
    // call_rpc is the same call, with the reason left out.
    EXPECT_FALSE(call_rpc("m").has_value());
    // Cases that show no dialog, such as the null result, leave both queued answers unused; they
    // must not reach a later case.
    clear_dialog_answers();
  }
  // Brings the client back from the dead port. The check that follows makes sure a result of 0
  // counts as a value, with an empty absence text.
  set_rpc_url(node.url());
  node.answer("m", 0);
  RpcOutcome value = call_rpc_outcome("m");
  EXPECT_EQ(value.value, ojson(0));
  EXPECT_EQ(absence_text(value), "");
}

TEST_F(RpcClient, RefusedConnectionIsAbsentWithoutDialog) {
  set_rpc_url(free_port_url());
  EXPECT_FALSE(call_rpc("getblockcount").has_value());
  // The same refused connection has two outcomes: an ordinary call returns no value, while the
  // stop request throws.
  EXPECT_THROW(send_stop_request(), RpcExchangeError);
  EXPECT_TRUE(take_answered_dialogs().empty());
}

TEST_F(RpcClient, SilentNodeEndsAtTheTimeLimit) {
  // Set after SetUp has shortened the durations, so this value holds. The reply is held back for
  // 1500 ms, far past the 200 ms limit, so a late reply cannot win by chance.
  set_duration(Pause::rpc_call, 200ms);
  node.on("slow", [](const FakeRequest&) { return FakeReply{200, R"({"result": 1})", 1500ms}; });
  // Drops what was recorded earlier, so that the list compared at the end holds this call's wait
  // alone.
  clear_requested_waits();
  try {
    call_rpc("slow");
    ADD_FAILURE() << "the slow reply was taken";
  } catch (const RpcExchangeError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // Equality with a one-entry list also shows that the limit was asked for once, as a limit and
  // not as a pause, and that the call was not tried again.
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::rpc_call, WaitKind::limit, 200ms}}));
}

TEST_F(RpcClient, ReplyLargerThanTheCapIsAFailure) {
  // 65u << 20 is 68157440 letters in a JSON text that is otherwise well formed, so only its size
  // can make the call fail. The handler captures a shared pointer, so copying the handler does not
  // copy the body.
  auto huge = std::make_shared<std::string>(R"({"result": ")" + std::string(65u << 20, 'a') + R"("})");
  node.on("big", [huge](const FakeRequest&) { return FakeReply{200, *huge, {}}; });
  EXPECT_THROW(call_rpc("big"), RpcExchangeError);
}

TEST_F(RpcClient, StopRequestHasItsOwnForm) {
  node.answer("stop", "stopping");
  // Empty although the node answered "stopping": what this returns is not the node's result.
  EXPECT_EQ(send_stop_request(), std::nullopt);
  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Differs from build_request_body in key order, in its id and in having no "params", so the two
  // forms cannot be built by the same function as it stands.
  EXPECT_EQ(requests[0].body, R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})");
  EXPECT_FALSE(requests[0].authorization.empty());
}

// Any local user can listen on the node's port before the node does: the
// server end of each connection is checked before the credentials go out.
class PortOwner : public ToolTest {};

TEST_F(PortOwner, IsTheUserHoldingTheServerEnd) {
  struct Case {
    const char* name;
    bool stranger;  // a listener of uid 65534, else one of this process
    // The kernel completes a handshake for a listening socket by itself, so a connection exists
    // before any program has accepted it. The owner has to come out the same in both states, since
    // the client cannot know which one it meets.
    bool accepted;  // the connection taken from the accept queue before the check
  };
  const std::vector<Case> cases = {
      {"ours, in the accept queue", false, false},
      {"ours, accepted", false, true},
      {"another user's, in the accept queue", true, false},
      {"another user's, accepted", true, true},
  };
  // Without the right to act as another user, the two cases of our own user still run; the skip is
  // reported only after the loop, so it does not cut them off.
  bool left_out = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stranger && !can_act_as_stranger()) {
      left_out = true;
      continue;
    }
    std::unique_ptr<StrangerListener> stranger;
    int own_listener = -1;
    int port = 0;
    if (c.stranger) {
      // The flag tells the listener whether to accept connections or leave them in its queue.
      stranger = std::make_unique<StrangerListener>(c.accepted);
      port = stranger->port();
    } else {
      own_listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ASSERT_EQ(bind(own_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(own_listener, 4), 0);
      getsockname(own_listener, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
    }
    ASSERT_NE(port, 0);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    // Returns once the handshake is done, even while nobody has called accept; that is what makes
    // the "in the accept queue" cases possible.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The client's own port, picked by the kernel at connect, is what singles out this connection
    // among those to the same server port.
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    int accepted = -1;
    if (c.accepted) {
      if (stranger) {
        // This listener accepts on its own, so the test has to wait for it; for our own socket the
        // accept call below is enough.
        ASSERT_TRUE(stranger->wait_accepted());
      } else {
        accepted = accept(own_listener, nullptr, nullptr);
      }
    }

    // Server address and port come first, then the client's. The lookup must run while the
    // connection is open, so the sockets are closed only afterwards.
    EXPECT_EQ(server_side_owner("127.0.0.1", port, "127.0.0.1", ntohs(local.sin_port)),
              c.stranger ? STRANGER_UID : getuid());
    close(client);
    if (accepted >= 0) close(accepted);
    if (own_listener >= 0) close(own_listener);
  }
  if (left_out) GTEST_SKIP() << "another user's listener needs root";
}

TEST_F(RpcClient, CredentialsGoOnlyToAProgramOfOurOwnUser) {
  if (!can_act_as_stranger()) GTEST_SKIP() << "another user's listener needs root";
  struct Case {
    const char* name;
    std::function<void()> send;
    // call_rpc puts its own words before the refusal, while the stop request throws the bare text;
    // the whole message is compared, so the difference has to be in the table.
    std::string prefix;  // before the refusal's text
  };
  const std::vector<Case> cases = {
      {"call", [] { call_rpc("getblockcount"); }, "Fallo de comunicación con el nodo: "},
      {"call for a wallet", [] { call_rpc("getnewaddress", ojson::array(), "minero"); },
       "Fallo de comunicación con el nodo: "},
      {"stop request", [] { send_stop_request(); }, ""},
  };
  // Both modes matter: with queued connections the refusal must not depend on the other program
  // ever accepting.
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "the stranger accepts" : "the stranger leaves connections queued");
    StrangerListener stranger(accepts);
    ASSERT_NE(stranger.port(), 0);
    set_rpc_url(stranger.url());
    const std::string refusal = "el puerto 127.0.0.1:" + std::to_string(stranger.port()) +
                                " lo ocupa un programa de otro usuario (uid 65534); no se le envían las credenciales.";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      try {
        c.send();
        ADD_FAILURE() << "the request went out";
      } catch (const RpcExchangeError& e) {
        EXPECT_EQ(std::string(e.what()), c.prefix + refusal);
      }
    }
    EXPECT_TRUE(take_answered_dialogs().empty());
    // Counted after all three requests to this listener. Zero bytes means that not even a request
    // line went out, let alone the credentials.
    EXPECT_EQ(stranger.bytes_received(), 0);
  }
}

TEST_F(RpcClient, CallsFromSeveralThreadsAreIndependent) {
  // Sends the parameters back, so a reply that reached the wrong call would show as a foreign
  // pair.
  node.on("echo", [](const FakeRequest& r) { return FakeNode::result_reply(r.params); });
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the counter is
    // shared and therefore atomic. Each thread checks its own pairs, 4 threads times 20 calls,
    // which gives the 80 expected once all have been joined.
    threads.emplace_back([t, &right] {
      for (int i = 0; i < 20; ++i) {
        auto value = call_rpc("echo", ojson::array({t, i}));
        if (value && *value == ojson::array({t, i})) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, 80);
}

TEST_F(ValueText, WritesValuesAsTheLogLinesShowThem) {
  EXPECT_EQ(value_text(std::nullopt), "None");
  EXPECT_EQ(value_text(ojson(true)), "True");
  EXPECT_EQ(value_text(ojson(false)), "False");
  // Text comes out bare, without the quotes and escapes that dump() would add.
  EXPECT_EQ(value_text(ojson("texto ñ")), "texto ñ");
  EXPECT_EQ(value_text(ojson(-18)), "-18");
  EXPECT_EQ(value_text(ojson(1.5)), "1.5");
}

// ---------------------------------------------------------------------------
// The node misbehaving on the wire

namespace {

// The outcome of one call, as a test compares it.
struct Outcome {
  // Folds the client's return value and its two exception types into one value. A call that ended
  // in an HTTP error dialog is also absent here; a test that cares has to look at the dialogs.
  enum Kind { value, absent, rpc_failure, exchange_failure } kind;
  std::string text;  // the value's text or the failure's text
};

// Catches only the client's two failure types. Any other exception passes through and fails the
// test, which is what the tests with malformed replies rely on.
Outcome outcome_of_call(const std::string& method) {
  try {
    std::optional<ojson> value = call_rpc(method);
    // The value is also written the way log lines write it: that must not
    // fail on any value the client accepted.
    if (value) return {Outcome::value, value_text(value)};
    return {Outcome::absent, ""};
  } catch (const RpcError& e) {
    return {Outcome::rpc_failure, e.what()};
  } catch (const RpcExchangeError& e) {
    return {Outcome::exchange_failure, e.what()};
  }
}

// A real message box that nothing has answered: what it shows, then OK.
struct SeenBox {
  QString title;
  QString text;
  // Both formats start as AutoText, so a test that expects PlainText fails if no box was ever seen
  // or its label was not found.
  Qt::TextFormat format = Qt::AutoText;
  Qt::TextFormat label_format = Qt::AutoText;
  QString label_text;
};

// Polls for the modal message box and presses OK on it; `seen` gets what it showed.
void answer_next_box(QTimer& timer, SeenBox& seen) {
  // Only arms the timer and returns; the box is read later, from inside the dialog's own event
  // loop. `seen` is held by reference and must live as long as the timer can fire.
  when_message_box_shows(timer, [&seen](QMessageBox* box) {
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.format = box->textFormat();
    // The name Qt gives the label that draws the message. Reading it shows what is really drawn,
    // beyond what the box's own properties say.
    if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
      seen.label_format = label->textFormat();
      seen.label_text = label->text();
    }
    // Closes the box, which lets the blocked caller go on; everything must have been read by then.
    box->button(QMessageBox::Ok)->click();
  });
  timer.start();
}

}  // namespace

class NodeFaults : public ToolTest {
 protected:
  void SetUp() override { shorten_durations(); }
};

// A node that keeps the connection alive with one byte at a time never
// stretches a call past its limit: the limit is on the whole exchange.
TEST_F(NodeFaults, ADrippingNodeEndsEveryCallAtItsLimit) {
  // One byte every 100 ms: the 28 bytes of the body alone take 2.8 s, well past both limits below,
  // yet no gap between bytes comes near either of them. The handler gives up once a send fails.
  RawServer node([](int fd, const std::string&) {
    const std::string reply = http_reply("HTTP/1.1 200 OK", R"({"result": 1, "error": null})");
    for (char byte : reply) {
      if (!send_all(fd, std::string_view(&byte, 1))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The whole reply takes seconds; a limit per read would let it through.
  set_duration(Pause::rpc_call, 500ms);
  set_duration(Pause::stop_request, 300ms);

  // The record is cleared before each exchange, so each comparison sees one wait: the call and the
  // stop request have limits of their own, under different names.
  clear_requested_waits();
  const Outcome call = outcome_of_call("getblockcount");
  EXPECT_EQ(call.kind, Outcome::exchange_failure);
  EXPECT_NE(call.text.find("timed out"), std::string::npos) << call.text;
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::rpc_call, WaitKind::limit, 500ms}}));

  clear_requested_waits();
  try {
    send_stop_request();
    ADD_FAILURE() << "the stop request got a reply";
  } catch (const RpcExchangeError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::stop_request, WaitKind::limit, 300ms}}));
  EXPECT_TRUE(take_answered_dialogs().empty());
}

// However deep a reply nests, reading it and writing its value as a log line
// ends in a value or a failure, never in a crash.
TEST_F(NodeFaults, DeeplyNestedRepliesGiveAValueOrAFailure) {
  // arrays(2) gives [[]], and objects(2) below gives {"a": {"a": 1}}.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += R"({"a": )";
    text += "1";
    return text + std::string(depth, '}');
  };
  struct Case {
    const char* name;
    std::string body;
  };
  // Deep enough that code recursing once per level would be likely to run out of stack, in
  // reading, in writing and in freeing the value.
  const size_t DEPTH = 200000;
  const std::vector<Case> cases = {
      {"result of nested lists", R"({"result": )" + arrays(DEPTH) + R"(, "error": null})"},
      {"result of nested objects", R"({"result": )" + objects(DEPTH) + R"(, "error": null})"},
      {"nested error message", R"({"result": null, "error": {"code": -1, "message": )" + arrays(DEPTH) + "}}"},
      {"nested error code", R"({"result": null, "error": {"code": )" + objects(DEPTH) + R"(, "message": "m"}})"},
      {"nested error that is not an object", R"({"result": null, "error": )" + arrays(DEPTH) + "}"},
      {"unbalanced nesting", std::string(DEPTH, '[')},
  };
  FakeNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.status("m", 200, c.body);
    const Outcome outcome = outcome_of_call("m");
    // Either a value or a failure will do. Absent will not: the bodies with a null result also
    // carry a set error, and absent would mean it had been overlooked.
    EXPECT_NE(outcome.kind, Outcome::absent);
    if (outcome.kind == Outcome::rpc_failure) {
      EXPECT_TRUE(outcome.text.starts_with("Error RPC: "));
    }
  }
  EXPECT_TRUE(take_answered_dialogs().empty());
}

// A body that is not UTF-8 is not JSON: a failure of the exchange whose text
// says so, never a value with broken text. Under an HTTP error status the
// body is not read at all.
TEST_F(NodeFaults, ABodyThatIsNotUtf8IsAFailureOfTheExchange) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Latin-1 in the result", 200, "{\"result\": \"ca\xf1" "a\", \"error\": null}"},
      {"Latin-1 in the message", 200, "{\"error\": {\"code\": -1, \"message\": \"a\xe9\"}}"},
      {"overlong slash", 200, "{\"result\": \"\xc0\xaf\", \"error\": null}"},
      {"a UTF-8 surrogate", 200, "{\"result\": \"\xed\xa0\x80\", \"error\": null}"},
      {"escaped lone surrogate", 200, R"({"result": "\udc80", "error": null})"},
      {"UTF-16 body", 200, std::string("\xff\xfe{\0}\0", 6)},
      {"raw bytes", 200, std::string("\x00\x01\xff\xfe", 4)},
  };
  FakeNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.status("m", c.status, c.body);
    const Outcome outcome = outcome_of_call("m");
    EXPECT_EQ(outcome.kind, Outcome::exchange_failure) << outcome.text;
    EXPECT_TRUE(outcome.text.starts_with("Respuesta del nodo no es JSON válido: ")) << outcome.text;
  }
  // The same kind of bytes under status 500 give the usual dialog and no value, not a JSON
  // failure, which shows that the status is judged before the body.
  node.status("m", 500, "\xff\xfe<b>\x80</b>");
  queue_dialog_answer();
  EXPECT_EQ(outcome_of_call("m").kind, Outcome::absent);
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].text, "Error HTTP 500: Internal Server Error");
}

// Whatever type "code" has, the failure keeps the form
// "Error RPC: {message} (Código: {code})" with the code as plain text.
TEST_F(NodeFaults, ACodeOfAnyTypeIsWrittenAsPlainText) {
  struct Case {
    const char* name;
    // Pasted into the reply as raw JSON, so quotes and escapes belong to it; code_text is what
    // must come out after parsing.
    std::string code_json;
    std::string code_text;
  };
  // Floats are written anew, so 1e30 becomes 1e+30, while -18.0 keeps its fraction and stays
  // distinct from -18. Integers past 64 bits must keep every digit the node sent; going through a
  // double would round them.
  const std::vector<Case> cases = {
      {"text", R"("no es un número")", "no es un número"},
      {"text of digits", R"("-18")", "-18"},
      {"text with markup and quotes", R"("<a href=\"x\">\"q\"</a>")", "<a href=\"x\">\"q\"</a>"},
      {"empty text", R"("")", ""},
      {"float", "1.5", "1.5"},
      {"integral float", "-18.0", "-18.0"},
      {"float with exponent", "1e30", "1e+30"},
      {"largest unsigned", "18446744073709551615", "18446744073709551615"},
      {"smallest signed", "-9223372036854775808", "-9223372036854775808"},
      {"integer beyond 64 bits", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"negative integer beyond 64 bits", "-98765432109876543210", "-98765432109876543210"},
  };
  FakeNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.status("m", 200, R"({"result": null, "error": {"code": )" + c.code_json + R"(, "message": "m"}})");
    const Outcome outcome = outcome_of_call("m");
    ASSERT_EQ(outcome.kind, Outcome::rpc_failure) << outcome.text;
    const std::string prefix = "Error RPC: m (Código: ";
    ASSERT_TRUE(outcome.text.starts_with(prefix) && outcome.text.ends_with(")")) << outcome.text;
    // Takes what lies between the prefix and the closing bracket, counted in bytes. For 1.5 the
    // text has 27 bytes and the prefix 23, ó counting as two, so 27 - 23 - 1 leaves 3.
    const std::string code = outcome.text.substr(prefix.size(), outcome.text.size() - prefix.size() - 1);
    EXPECT_EQ(code, c.code_text);
  }
  // The node's digits are those of the "code" the reader kept: the last one.
  node.status("m", 200,
              R"({"error": {"code": 1, "code": 98765432109876543210, "message": "m", "data": {"code": 5}},)"
              R"( "result": [{"error": {"code": 7}}]})");
  // The body holds other codes that must not be picked: 1, the earlier duplicate; 5, inside the
  // error's data; and 7, inside the result.
  EXPECT_EQ(outcome_of_call("m").text, "Error RPC: m (Código: 98765432109876543210)");
  // A number beyond any double is refused by the reader as a whole.
  node.status("m", 200, R"({"result": null, "error": {"code": 1e400, "message": "m"}})");
  EXPECT_EQ(outcome_of_call("m").kind, Outcome::exchange_failure);
}

// A 401 is the authentication dialog and no value, whatever the body says;
// a body claiming a result is never taken as one.
TEST_F(NodeFaults, UnauthorizedWithOrWithoutABodyIsTheDialogAndNoValue) {
  // The bodies include a well-formed result, an RPC error and bytes that are not UTF-8, so reading
  // the body at all would change the outcome of at least one case.
  const std::vector<std::string> bodies = {
      "",
      "Unauthorized",
      R"({"result": 5, "error": null})",
      R"({"result": null, "error": {"code": -1, "message": "no"}})",
      "<html><body><a href=\"http://x\">login</a></body></html>",
      "\xff\xfe\x80",
  };
  FakeNode node;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    node.status("m", 401, body);
    queue_dialog_answer();
    EXPECT_EQ(outcome_of_call("m").kind, Outcome::absent);
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::error);
    EXPECT_EQ(dialogs[0].title, "Error RPC");
    EXPECT_EQ(dialogs[0].text, "Error 401: Autenticación Fallida. Revisa credenciales.");
  }
}

// Text from the node that looks like HTML reaches a real dialog as the
// characters it is: no bold, no link, no image.
TEST_F(NodeFaults, MarkupFromTheNodeIsShownLiterallyInARealDialog) {
  // Qt's automatic format would take this for rich text and render it, so it tells plain text from
  // a mere default.
  const std::string markup = R"(<b>x</b><a href="http://evil.example/">clic</a><img src="file:///etc/passwd">)";
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string title;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"message of a failed load",
       [&] {
         FakeNode node;
         // No wallet is reported as loaded, so the load goes on to "loadwallet", whose failure
         // carries the markup into the dialog.
         node.answer("listwallets", ojson::array());
         node.fail("loadwallet", -4, markup);
         _perform_wallet_load("w");
       },
       "Error de Carga", "No se pudo cargar la wallet: Error RPC: " + markup + " (Código: -4)"},
      {"reason phrase of an HTTP error",
       [&] {
         // Here the markup travels in the status line as the reason phrase, which the dialog
         // quotes; the body is empty.
         RawServer node([&](int fd, const std::string&) { send_all(fd, http_reply("HTTP/1.1 503 " + markup, "")); });
         call_rpc("getblockcount");
       },
       "Error RPC", "Error HTTP 503: " + markup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTimer timer;
    SeenBox seen;
    // Must be armed before the action, which blocks in the modal box until the timer's handler
    // presses OK. Timer and record are new for each case, so nothing seen in the first can satisfy
    // the second.
    answer_next_box(timer, seen);
    c.act();
    EXPECT_EQ(seen.title.toStdString(), c.title);
    EXPECT_EQ(seen.text.toStdString(), c.text);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_EQ(seen.label_format, Qt::PlainText);
    // The label must hold the tags character for character; together with its PlainText format
    // this means they are displayed, not interpreted.
    EXPECT_EQ(seen.label_text.toStdString(), c.text);
  }
}
