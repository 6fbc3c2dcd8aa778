/*
 * Exercises the node's JSON-RPC handling in-process: a request body, a target and an Authorization
 * header go straight to handle_rpc_post, and the status and parsed body that come back are
 * compared with tables of expected outcomes, with no socket involved. The header check is also
 * tested alone, without a node. The other tests open a fresh node on a temporary directory, so
 * block counts start at 0 and no wallet exists until a row creates one. Rows of one table usually
 * share that node, so what one row changes is visible to the rows after it.
 */
#include <thread>

#include "standin_node.h"

namespace {

using namespace standin;

TEST(StandinAuth, BasicHeaderTable) {
  struct test_case {
    std::string header;
    bool accepted;
  };
  // The password itself holds a colon, so the decoded text has to be split at the first one:
  // "alice:pa:ss#word" gives user "alice" and password "pa:ss#word". The near misses, one
  // character more or fewer, catch a comparison that stops at the shorter text. The last row
  // passes its length, 6 characters of "Basic " plus 4 NUL bytes, because a string built from the
  // literal alone would end at the first NUL.
  const std::vector<test_case> cases = {
      {GOOD_AUTH, true},
      {"Basic   " + base64("alice:pa:ss#word") + "  ", true},  // blanks around the token
      {basic("alice", "pa:ss#wordX"), false},
      {basic("alice", "pa:ss#wor"), false},
      {basic("alice", ""), false},
      {basic("Alice", "pa:ss#word"), false},
      {basic("", "pa:ss#word"), false},
      {"Basic " + base64("alicepa:ss#word"), false},  // the colon moved: user "alicepa"
      {"Basic " + base64("alice"), false},            // no colon at all
      {"Basic " + base64(""), false},
      {"Basic", false},
      {"Basic ", false},
      {"", false},
      {"basic " + base64("alice:pa:ss#word"), true},  // schemes are case-insensitive
      {"BASIC " + base64("alice:pa:ss#word"), true},
      {"Basix " + base64("alice:pa:ss#word"), false},
      {"Bearer " + base64("alice:pa:ss#word"), false},
      {"Basic !!!!", false},
      {"Basic YWxpY2U6cGE6c3Mjd29yZA==", true},    // the same as GOOD_AUTH, written out
      {"Basic YWxpY2U6cGE6c3Mjd29yZA", false},     // padding missing
      {"Basic YWxpY2U6cGE6c3Mjd29yZA=", false},    // padding short
      {"Basic YWxp=2U6cGE6c3Mjd29yZA==", false},   // '=' inside
      {"Basic " + std::string(5000, 'A'), false},  // long garbage
      {std::string("Basic \0\0\0\0", 10), false},
  };
  for (const auto& c : cases) {
    // The message shows only the first 60 characters, which keeps the 5,000-character row readable
    // if it fails.
    EXPECT_EQ(virezedad::check_basic_auth(c.header, TEST_RPC.user, TEST_RPC.password), c.accepted)
        << "header: " << c.header.substr(0, 60);
  }
}

TEST(StandinAuth, RefusedRequestGets401WithEmptyBodyAndNoWork) {
  // The directory is declared before the node so that it is destroyed after it: the node closes
  // its files first, then the folder is removed. The other tests here rely on the same order.
  temp_dir dir;
  auto node = open_node(dir.path);
  // A stop request is used because its effect can be observed afterwards: had a refused call been
  // carried out, the node would have a shutdown pending.
  const std::string stop = R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})";
  for (const std::string& header : {std::string(), basic("alice", "wrong"), std::string("Basic %%%")}) {
    const auto reply = virezedad::handle_rpc_post(*node, "/", header, stop);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "");
  }
  // A zero timeout turns the wait into a plain query of whether shutdown was requested.
  EXPECT_FALSE(virezedad::wait_for_shutdown(*node, std::chrono::milliseconds(0)));
}

// Object members cost quadratic time to read into ordered objects, and every value costs memory
// in the parsed tree (and a reply, in a batch): a request holds a bounded number of each.
TEST(StandinJsonRpc, RequestsWithTooManyMembersOrValuesAreParseErrors) {
  temp_dir dir;
  auto node = open_node(dir.path);
  // Each piece starts with a comma, so the text can only follow an object that already has a
  // member. That is why the nested objects below open with "a":0. The numbered names keep the
  // members of one object distinct.
  const auto members = [](int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += ",\"k" + std::to_string(i) + "\":0";
    return text;
  };
  const auto repeated = [](const std::string& piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
  };
  const auto zeros = [&](std::size_t count) { return repeated(",0", count); };
  // The closing brace is left off so that rows can append members. These three members count
  // towards the limit: 3 + 4,093 = 4,096 is still answered, and one more is refused.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"getblockcount")";
  struct test_case {
    std::string name;
    std::string body;
    bool answered;
  };
  // The nested row has 3 + 1 + 2 * 3,001 = 6,006 members with no object above 3,001, so it is
  // refused only if members are counted over the whole request. For values, 1 object + 3 + 1 array
  // + 16,379 zeros = 16,384, the largest accepted count. The batch row contains no object at all,
  // so only the value limit can refuse it; its 1,398,100 empty arrays stay just under 4 MiB of
  // text.
  const std::vector<test_case> cases = {
      {"4,096 members at the top", head + members(0, 4093) + "}", true},
      {"4,097 members at the top", head + members(0, 4094) + "}", false},
      {"20,000 members at the top", head + members(0, 19997) + "}", false},
      {"spread over nested objects", head + R"(,"x":[{"a":0)" + members(0, 3000) + R"(},{"a":0)" + members(0, 3000) +
                                         "}]}",
       false},
      // The head's object and its three values, the array, and the zeros in it.
      {"16,384 values", head + R"(,"x":[0)" + zeros(16378) + "]}", true},
      {"16,385 values", head + R"(,"x":[0)" + zeros(16379) + "]}", false},
      {"4 MiB of empty arrays in a batch", "[[]" + repeated(",[]", (4 << 20) / 3 - 2) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = virezedad::handle_rpc_post(*node, "/", GOOD_AUTH, c.body);
    ASSERT_EQ(reply.status, 200);
    const json body = json::parse(reply.body);
    if (c.answered) {
      // The added members are unknown to the method yet do not disturb it: a new node answers with
      // block count 0.
      EXPECT_EQ(body["result"], 0);
    } else {
      EXPECT_EQ(body["error"]["code"], -32700);
    }
  }
}

TEST(StandinJsonRpc, EnvelopeForms) {
  temp_dir dir;
  auto node = open_node(dir.path);
  struct test_case {
    std::string body;
    int status;
    bool v2_form;  // "jsonrpc":"2.0" and no "error"/"result" member for the other outcome
    int code;      // 0: success
    // Null where the body could not be parsed or was not a request object, since no id could be
    // taken from it.
    json id;
  };
  // In these rows a wrong number of parameters gives -1 and a wrong type or range gives -8. The
  // generatetoaddress rows also carry an invalid address, which alone would give -5, so they show
  // that the block count is checked first. A missing "jsonrpc" or "1.0" selects the older reply
  // form, where an error also changes the HTTP status to 500. A body that cannot be parsed is
  // answered in the 2.0 form.
  const std::vector<test_case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"getblockcount"})", 200, true, 0, 7},
      {R"({"jsonrpc":"2.0","id":"x","method":"getblockcount","params":null})", 200, true, 0, "x"},
      {R"({"jsonrpc":"2.0","id":"x","method":"nosuchmethod"})", 200, true, -32601, "x"},
      {R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[1]})", 200, true, -1, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":{"a":1}})", 200, true, -8, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":"a"})", 200, true, -32600, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 200, true, -32600, 1},
      {R"({"jsonrpc":"2.0","id":1})", 200, true, -32600, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":[5]})", 200, true, -8, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":[]})", 200, true, -1, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"generatetoaddress","params":[-1,"x"]})", 200, true, -8, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"generatetoaddress","params":[1.5,"x"]})", 200, true, -8, 1},
      {R"({"id":3,"method":"getblockcount"})", 200, false, 0, 3},
      {R"({"jsonrpc":"1.0","id":3,"method":"nosuchmethod"})", 500, false, -32601, 3},
      {R"({"jsonrpc":"2.0","id":1,"method":"getblockcount")", 200, true, -32700, nullptr},
      {"", 200, true, -32700, nullptr},
      {"\xff\xfe", 200, true, -32700, nullptr},
      {"[]", 200, true, -32600, nullptr},
      {"42", 200, true, -32600, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = virezedad::handle_rpc_post(*node, "/", GOOD_AUTH, c.body);
    EXPECT_EQ(reply.status, c.status);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["id"], c.id);
    if (c.v2_form) {
      EXPECT_EQ(body["jsonrpc"], "2.0");
      // Two booleans that differ mean that exactly one of the members is present.
      EXPECT_NE(body.contains("result"), body.contains("error"));
    } else {
      EXPECT_FALSE(body.contains("jsonrpc"));
      // The older form carries both members, with null in the one that does not apply.
      EXPECT_TRUE(body.contains("result") && body.contains("error"));
    }
    if (c.code == 0) {
      // The successful rows all call getblockcount on an empty chain, hence 0. A successful row
      // for another method would need its own expected result.
      EXPECT_EQ(body["result"], 0);
    } else {
      EXPECT_EQ(body["error"]["code"], c.code);
      EXPECT_TRUE(body["error"]["message"].is_string());
    }
  }
}

// A batch is answered by the array of its replies, in order; notifications (2.0 without an id)
// run but get no reply; parameters may be given by name.
TEST(StandinJsonRpc, BatchesNamedParametersAndNotifications) {
  temp_dir dir;
  auto node = open_node(dir.path, easy_mining());
  struct test_case {
    std::string body;
    int status;
    std::string reply;  // the whole reply, as JSON; empty for none
  };
  // Row order matters because the node is shared. The first row expects no wallets, so it must
  // precede the one that creates "quiet"; that row also shows that a notification has taken effect
  // before the next call of its batch runs. "named" must be created before loadwallet can report
  // it as already loaded. A missing id makes a notification only in a valid 2.0 request: the row
  // with method 7 and the one without "jsonrpc" both get replies with a null id.
  const std::vector<test_case> cases = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"getblockcount"},{"jsonrpc":"2.0","id":2,"method":"listwallets"}])", 200,
       R"([{"jsonrpc":"2.0","result":0,"id":1},{"jsonrpc":"2.0","result":[],"id":2}])"},
      {R"([1,{"jsonrpc":"2.0","id":3,"method":"nosuch"},{"id":4,"method":"nosuch"}])", 200,
       R"([{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null},)"
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3},)"
       R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":4}])"},
      {R"([{"jsonrpc":"2.0","method":"createwallet","params":["quiet"]},{"jsonrpc":"2.0","id":5,"method":"listwallets"}])",
       200, R"([{"jsonrpc":"2.0","result":["quiet"],"id":5}])"},
      {R"([{"jsonrpc":"2.0","method":"getblockcount"},{"jsonrpc":"2.0","method":"nosuch"}])", 204, ""},
      {R"({"jsonrpc":"2.0","method":"getblockcount"})", 204, ""},
      {R"({"jsonrpc":"2.0","method":"nosuch","params":[1]})", 204, ""},
      {R"({"jsonrpc":"2.0","method":7})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Method must be a string"},"id":null})"},
      {R"({"method":"getblockcount"})", 200, R"({"result":0,"error":null,"id":null})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"createwallet","params":{"load_on_startup":true,"wallet_name":"named"}})",
       200, R"({"jsonrpc":"2.0","result":{"name":"named","warning":""},"id":6})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"loadwallet","params":{"filename":"named"}})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-35,"message":"Wallet \"named\" is already loaded."},"id":7})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"generatetoaddress","params":{"address":"x","nblocks":1}})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-5,"message":"Invalid address"},"id":8})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"getnewaddress","params":{"label":"a","kind":"b"}})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-8,"message":"Unknown named parameter kind"},"id":9})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = virezedad::handle_rpc_post(*node, "/", GOOD_AUTH, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.reply.empty()) {
      EXPECT_EQ(reply.body, "");
    } else {
      // Both sides are parsed, so spacing does not matter, but ordered_json compares members in
      // sequence: "result" or "error" must come before "id", as written in the table.
      EXPECT_EQ(json::parse(reply.body), json::parse(c.reply));
    }
  }
}

TEST(StandinJsonRpc, ToolStopRequestRepliesThenRequestsShutdownAndLogsNoSecret) {
  temp_dir dir;
  auto node = open_node(dir.path);
  const auto reply =
      virezedad::handle_rpc_post(*node, "/", GOOD_AUTH, R"({"jsonrpc": "2.0", "id": "shutdown", "method": "stop"})");
  EXPECT_EQ(json::parse(reply.body),
            json::parse(R"({"jsonrpc":"2.0","result":"virezedad stopping","id":"shutdown"})"));
  // The reply was returned before this query, so the request for shutdown must already be
  // recorded, without any waiting.
  EXPECT_TRUE(virezedad::wait_for_shutdown(*node, std::chrono::milliseconds(0)));
  const std::string log = read_file(dir.path / "testnet3" / "debug.log");
  // Finding this line also proves that the log was written and read; on an empty text the two
  // absence checks below would pass without meaning anything.
  EXPECT_NE(log.find("ThreadRPCServer method=stop user=alice"), std::string::npos) << log;
  EXPECT_EQ(log.find(TEST_RPC.password), std::string::npos);
  // Dropping the 6 characters of "Basic " leaves the encoded credentials, which would reveal the
  // password as surely as its plain text.
  EXPECT_EQ(log.find(GOOD_AUTH.substr(6)), std::string::npos);
}

TEST(StandinJsonRpc, SmallNodeMethods) {
  temp_dir dir;
  auto node = open_node(dir.path);
  // result_of also fails the test if the reply holds an error, so these comparisons need no
  // separate check.
  EXPECT_EQ(result_of(*node, "getconnectioncount"), 0);
  const json info = result_of(*node, "getblockchaininfo");
  EXPECT_EQ(info["chain"], "test");
  EXPECT_EQ(info["blocks"], 0);
  EXPECT_EQ(info["headers"], 0);
  EXPECT_EQ(info["bestblockhash"].get<std::string>().size(), 64u);
  EXPECT_EQ(info["chainwork"].get<std::string>().size(), 64u);
  EXPECT_TRUE(info["difficulty"].is_number());
  EXPECT_EQ(info["initialblockdownload"], false);
  EXPECT_EQ(info["verificationprogress"], 1);
}

TEST(StandinJsonRpc, WarmUpAnswersMinus28ExceptStopThenEnds) {
  // A warm-up no test outlasts, however slow the machine; then one that has surely passed.
  struct test_case {
    double warmup_seconds;
    bool warming;
  };
  for (const auto& c : std::vector<test_case>{{3600, true}, {0.001, false}}) {
    SCOPED_TRACE(c.warmup_seconds);
    temp_dir dir;
    virezedad::node_settings settings;
    settings.warmup_seconds = c.warmup_seconds;
    auto node = open_node(dir.path, settings);
    // The short warm-up lasts 1 ms, so the loop yields until 2 ms have passed since the node's own
    // start time. The row still warming skips the loop.
    while (!c.warming && std::chrono::steady_clock::now() - node->started < std::chrono::milliseconds(2))
      std::this_thread::yield();
    for (const char* method : {"getblockcount", "listwalletdir", "nosuchmethod"}) {
      const json reply = call(*node, method);
      // The check is for -28 itself, not for any error: nosuchmethod fails after the warm-up too,
      // but with another code. During the warm-up it gets -28 like the rest, so the warm-up is
      // tested before the method name is looked up.
      EXPECT_EQ(reply.contains("error") && reply["error"]["code"] == -28, c.warming) << method << reply.dump();
      if (c.warming) {
        EXPECT_EQ(reply["error"]["message"], "Loading block index...");
      }
    }
    // Runs for both rows, so stop is shown to work during the warm-up as well as after it.
    EXPECT_EQ(result_of(*node, "stop"), "virezedad stopping");
  }
}

}  // namespace
