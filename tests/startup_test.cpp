// The readiness probe: tries, pauses and the outcomes that end it.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "base/durations.h"
#include "support/fake_node.h"
#include "support/gui_helpers.h"
#include "ui/dialogs.h"

using namespace std::chrono_literals;

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    shorten_durations();
    set_duration(Pause::probe_retry, 30ms);
  }
  void TearDown() override {
    restore_durations();
    clear_dialog_answers();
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
  set_duration(Pause::probe_retry, 5000ms);
  script({FakeNode::result_reply(0)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readiness_probe(), ojson(0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
}

TEST_F(Probe, FifthTrySucceedsAfterFourPauses) {
  FakeReply null_result = FakeNode::result_reply(nullptr);
  script({null_result, null_result, null_result, null_result, FakeNode::result_reply(12)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readiness_probe(), ojson(12));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4 * 30ms);
  EXPECT_EQ(calls, 5u);
}

TEST_F(Probe, NeverAnsweringGivesNothingAfterFiveTriesAndFivePauses) {
  script({FakeNode::result_reply(nullptr)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(readiness_probe().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5 * 30ms);
  EXPECT_EQ(calls, 5u);
}

TEST_F(Probe, HttpErrorOnEveryTryShowsFiveDialogs) {
  script({FakeReply{500, "", {}}});
  for (int i = 0; i < 5; ++i) queue_dialog_answer();
  EXPECT_FALSE(readiness_probe().has_value());
  auto dialogs = take_answered_dialogs();
  ASSERT_EQ(dialogs.size(), 5u);
  for (const auto& dialog : dialogs) EXPECT_EQ(dialog.text, "Error HTTP 500: Internal Server Error");
}

TEST_F(Probe, RpcFailureEndsTheProbeAtOnce) {
  script({FakeNode::error_reply(-1, "boom")});
  EXPECT_THROW(readiness_probe(), RpcError);
  EXPECT_EQ(calls, 1u);
}

TEST_F(Probe, WarmingUpNodeCountsAsAFailedTry) {
  FakeReply loading = FakeNode::error_reply(-28, "Loading block index...");
  script({loading, FakeNode::error_reply(-28, "Verifying blocks..."), FakeNode::result_reply(3)});
  EXPECT_EQ(readiness_probe(), ojson(3));
  EXPECT_EQ(calls, 3u);

  calls = 0;
  script({loading});
  EXPECT_FALSE(readiness_probe().has_value());
  EXPECT_EQ(calls, 5u);
}
