// The readiness probe: tries, pauses and the outcomes that end it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "base/durations.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "support/tool_test.h"
#include "ui/dialogs.h"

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
