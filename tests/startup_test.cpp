// The readiness probe: tries, pauses and the outcomes that end it.
#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "base/durations.h"
#include "node/node.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/helpers.h"
#include "support/raw_server.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pauses between tries are held open no longer than it takes to count them.
class Probe : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_duration(Pause::probe_retry, 0ms);
  }
  // What the probe asked for: its tries' call limits and the pauses between.
  static std::vector<RequestedWait> tries_and_pauses(int tries, int pauses) {
    std::vector<RequestedWait> expected;
    for (int i = 0; i < tries; ++i) {
      expected.push_back({Pause::rpc_call, WaitKind::limit, 2000ms});
      if (i < pauses) expected.push_back({Pause::probe_retry, WaitKind::pause, 0ms});
    }
    return expected;
  }
  // Answers getblockcount with the given replies in turn, the last one after.
  void script(std::vector<FakeReply> replies) {
    node.on("getblockcount", [this, replies](const FakeRequest&) {
      size_t turn = std::min<size_t>(calls++, replies.size() - 1);
      return replies[turn];
    });
  }
  FakeNode node;
  std::atomic<size_t> calls{0};
};

TEST_F(Probe, FirstAnswerZeroSucceedsWithoutAPause) {
  script({FakeNode::result_reply(0)});
  EXPECT_EQ(readiness_probe(), ojson(0));
  EXPECT_EQ(requested_waits(), tries_and_pauses(1, 0));
}

TEST_F(Probe, FifthTrySucceedsAfterFourPauses) {
  FakeReply null_result = FakeNode::result_reply(nullptr);
  script({null_result, null_result, null_result, null_result, FakeNode::result_reply(12)});
  EXPECT_EQ(readiness_probe(), ojson(12));
  EXPECT_EQ(requested_waits(), tries_and_pauses(5, 4));
  EXPECT_EQ(calls, 5u);
}

TEST_F(Probe, NeverAnsweringGivesNothingAfterFiveTriesAndFivePauses) {
  script({FakeNode::result_reply(nullptr)});
  EXPECT_FALSE(readiness_probe().has_value());
  EXPECT_EQ(requested_waits(), tries_and_pauses(5, 5));
  EXPECT_EQ(calls, 5u);
}

TEST_F(Probe, HttpErrorOnEveryTryShowsFiveDialogs) {
  script({FakeReply{500, "", {}}});
  for (int i = 0; i < 5; ++i) queue_dialog_answer();
  EXPECT_FALSE(readiness_probe().has_value());
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 5u);
  for (const auto& dialog : dialogs) EXPECT_EQ(dialog.text, "Error HTTP 500: Internal Server Error");
  EXPECT_EQ(requested_waits(), tries_and_pauses(5, 5));
}

// Whatever else the node gives as the height is a failed try, with its pause.
TEST_F(Probe, OnlyAnIntegerNotBelowZeroIsAHeight) {
  const std::vector<std::pair<const char*, ojson>> not_heights = {
      {"text", "abc"},
      {"digits as text", "7"},
      {"object", {{"height", 7}}},
      {"list", ojson::array({7})},
      {"negative", -1},
      {"fraction", 1.5},
      {"whole number written as a fraction", 7.0},
      {"true", true},
      {"false", false},
  };
  for (const auto& [name, value] : not_heights) {
    SCOPED_TRACE(name);
    calls = 0;
    clear_requested_waits();
    script({FakeNode::result_reply(value), FakeNode::result_reply(3)});
    EXPECT_EQ(readiness_probe(), ojson(3));
    EXPECT_EQ(requested_waits(), tries_and_pauses(2, 1));
  }
  calls = 0;
  clear_requested_waits();
  script({FakeNode::result_reply(ojson(18446744073709551615u))});
  EXPECT_EQ(readiness_probe(), ojson(18446744073709551615u));
  EXPECT_EQ(requested_waits(), tries_and_pauses(1, 0));
}

TEST_F(Probe, RpcFailureEndsTheProbeAtOnce) {
  script({FakeNode::error_reply(-1, "boom")});
  EXPECT_THROW(readiness_probe(), RpcError);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(requested_waits(), tries_and_pauses(1, 0));
}

TEST_F(Probe, WarmingUpNodeCountsAsAFailedTry) {
  FakeReply loading = FakeNode::error_reply(-28, "Loading block index...");
  script({loading, FakeNode::error_reply(-28, "Verifying blocks..."), FakeNode::result_reply(3)});
  EXPECT_EQ(readiness_probe(), ojson(3));
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(requested_waits(), tries_and_pauses(3, 2));

  calls = 0;
  clear_requested_waits();
  script({loading});
  EXPECT_FALSE(readiness_probe().has_value());
  EXPECT_EQ(calls, 5u);
  EXPECT_EQ(requested_waits(), tries_and_pauses(5, 5));
}

// Start-up under an odd HOME, and with the node's port taken

class StartupFaults : public ToolTest {
 protected:
  void SetUp() override {
    shorten_durations();
    set_duration(Pause::probe_retry, 10ms);
    setenv("KADRIM_RPC_USER", "kadrim", 1);
    setenv("KADRIM_RPC_PASS", "p4ss", 1);
  }
  // A node that writes the arguments it got, one a line, and exits.
  std::string install_recording_node() { return tool_.install_recording_node(home.path() + "/args"); }

  ToolDirectory tool_{home.path() + "/tool"};
  const std::string& base_ = tool_.path();
};

// HOME's characters reach the node as one argument, byte for byte, and no
// shell ever sees them: the command text in it runs nowhere.
TEST_F(StartupFaults, HomeWithBlanksQuotesAndCommandTextIsPassedAsOneArgument) {
  const std::string odd = home.path() + "/a b \"c\" 'd' $(touch pwned) `touch pwned2` ; touch pwned3 *";
  fs::create_directories(odd);
  setenv("HOME", odd.c_str(), 1);
  const std::string node = install_recording_node();

  testing::internal::CaptureStdout();
  const bool launched = setup_and_launch_cli();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(launched);
  const std::string args_file = home.path() + "/args";
  ASSERT_TRUE(wait_until([&] { return read_file(args_file).find("-conf=") != std::string::npos; }));
  EXPECT_EQ(read_file(args_file),
            node + "\n-datadir=" + odd + "/.verivore\n-testnet\n-daemon\n-server=1\n-conf=verivore.conf\n");
  EXPECT_TRUE(fs::is_regular_file(odd + "/.verivore/verivore.conf"));
  for (const std::string& where : {base_, odd, home.path(), odd + "/.verivore"})
    for (const char* marker : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(where + "/" + marker)) << where;
}

// Another program holds the node's port, so the launched node cannot serve
// and the probe talks to that program. The user sees what that program
// answers: five authentication dialogs and the start-up failure line when
// it answers 401, or its failure on standard error when it hangs up. Either
// way the tool ends with status 1 and no window.
TEST_F(StartupFaults, ANodePortHeldByAnotherProgramEndsTheStartUp) {
  write_file(base_ + "/bin/virezedad", "#!/bin/sh\nexit 0\n", 0755);
  const std::string failed_line = "❌ FALLO: El Core se lanzó, pero la conexión RPC falló.\n";

  {
    SCOPED_TRACE("answers 401");
    FakeNode holder;
    holder.otherwise([](const FakeRequest&) { return FakeReply{401, "", {}}; });
    for (int i = 0; i < 5; ++i) queue_dialog_answer();
    testing::internal::CaptureStdout();
    const int status = run_startup_sequence();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(console.ends_with(failed_line)) << console;
    auto dialogs = take_answered_dialogs();
    ASSERT_EQ(dialogs.size(), 5u);
    for (const auto& dialog : dialogs) EXPECT_EQ(dialog.text, "Error 401: Autenticación Fallida. Revisa credenciales.");
    EXPECT_EQ(holder.methods(), std::vector<std::string>(5, "getblockcount"));
    // The window built during the pause went unseen with the start-up.
    for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_NE(widget->objectName(), "mainWindow");
  }
  {
    SCOPED_TRACE("hangs up");
    RawServer holder([](int, const std::string&) {});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_startup_sequence();
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console.find(failed_line), std::string::npos) << console;
    EXPECT_TRUE(errors.starts_with("Fallo de comunicación con el nodo: ")) << errors;
    EXPECT_TRUE(take_answered_dialogs().empty());
  }
}
