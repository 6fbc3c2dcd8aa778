// The durations seam: what the product asked for is recorded in order, a held
// pause waits for its release, and nothing of it shows without a test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/durations.h"
#include "support/tool_test.h"

using namespace std::chrono_literals;

namespace {

class Durations : public ToolTest {};

TEST_F(Durations, TheProductValuesUntilATestSetsThem) {
  const std::vector<std::pair<Pause, std::chrono::milliseconds>> product = {
      {Pause::after_launch, 5s},      {Pause::probe_retry, 2s},      {Pause::rpc_call, 10s},
      {Pause::stop_request, 3s},      {Pause::after_wallet_call, 1s}, {Pause::mining_round, 30s},
      {Pause::mining_failure, 60s},   {Pause::tail_poll, 500ms},     {Pause::tail_stop_check, 100ms},
      {Pause::console_drain, 1s},
  };
  for (const auto& [pause, value] : product) EXPECT_EQ(duration_of(pause), value) << static_cast<int>(pause);
  set_duration(Pause::mining_failure, 7ms);
  EXPECT_EQ(duration_of(Pause::mining_failure), 7ms);
  restore_durations();
  EXPECT_EQ(duration_of(Pause::mining_failure), 60s);
}

TEST_F(Durations, LimitsAndPausesAreRecordedInOrderWithTheirValues) {
  set_duration(Pause::tail_poll, 0ms);
  set_duration(Pause::probe_retry, 1ms);
  clear_requested_waits();
  duration_of(Pause::rpc_call);
  sleep_for(Pause::tail_poll);
  std::thread([] { sleep_for(Pause::probe_retry); }).join();
  duration_of(Pause::stop_request);
  EXPECT_EQ(requested_waits(), (std::vector<RequestedWait>{{Pause::rpc_call, WaitKind::limit, 10s},
                                                           {Pause::tail_poll, WaitKind::pause, 0ms},
                                                           {Pause::probe_retry, WaitKind::pause, 1ms},
                                                           {Pause::stop_request, WaitKind::limit, 3s}}));
  EXPECT_EQ(requested_pauses(), (std::vector<Pause>{Pause::tail_poll, Pause::probe_retry}));
  EXPECT_EQ(times_requested(Pause::rpc_call, WaitKind::limit), 1);
  clear_requested_waits();
  EXPECT_TRUE(requested_waits().empty());
  // Restored, the seam records nothing more.
  restore_durations();
  set_duration(Pause::tail_poll, 0ms);
  sleep_for(Pause::tail_poll);
  EXPECT_TRUE(requested_waits().empty());
}

// A held pause ends only at its release; a release lets the waits then held
// go, and the next wait is held again; the end of the hold lets all go.
TEST_F(Durations, AHeldPauseWaitsForItsRelease) {
  hold_pause(Pause::mining_failure);
  std::atomic<int> ended{0};
  std::thread first([&] {
    sleep_for(Pause::mining_failure);
    ++ended;
    sleep_for(Pause::mining_failure);
    ++ended;
  });
  std::thread second([&] {
    sleep_for(Pause::mining_failure);
    ++ended;
  });
  ASSERT_TRUE(wait_for_held(Pause::mining_failure, 2));
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(held_waits(Pause::mining_round), 0);
  release_pause(Pause::mining_failure);
  ASSERT_TRUE(wait_until([&] { return ended == 2 && held_waits(Pause::mining_failure) == 1; }));
  stop_holding(Pause::mining_failure);
  first.join();
  second.join();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(held_waits(Pause::mining_failure), 0);
  // Each wait was recorded when it began, at the product's value.
  EXPECT_EQ(requested_pauses(), std::vector<Pause>(3, Pause::mining_failure));
  for (const RequestedWait& wait : requested_waits()) EXPECT_EQ(wait.value, 60s);
}

// Work done within a pause runs first, on the pausing thread; the pause is
// recorded once, when it begins, and a held one still waits for its release.
TEST_F(Durations, WorkWithinAPauseRunsFirstOnThePausingThread) {
  hold_pause(Pause::after_launch);
  std::thread::id worked_on;
  std::vector<Pause> pauses_at_work;
  std::atomic<bool> ended{false};
  std::thread pausing([&] {
    sleep_for(Pause::after_launch, [&] {
      worked_on = std::this_thread::get_id();
      pauses_at_work = requested_pauses();
    });
    ended = true;
  });
  ASSERT_TRUE(wait_for_held(Pause::after_launch));
  EXPECT_FALSE(ended);
  EXPECT_EQ(worked_on, pausing.get_id());
  EXPECT_EQ(pauses_at_work, std::vector<Pause>{Pause::after_launch});
  release_pause(Pause::after_launch);
  pausing.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(requested_pauses(), std::vector<Pause>{Pause::after_launch});

  // Not held: the work runs, then the rest of the pause.
  stop_holding(Pause::after_launch);
  set_duration(Pause::after_launch, 0ms);
  int runs = 0;
  sleep_for(Pause::after_launch, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// Ending cuts short the pauses that may be cut, held or not, now and later;
// the plain pauses go on.
TEST_F(Durations, EndingCutsShortOnlyThePausesThatMayBeCut) {
  hold_pause(Pause::after_launch);
  hold_pause(Pause::mining_round);
  std::atomic<int> slept_whole{-1};
  std::atomic<bool> plain_ended{false};
  // One after the other, so that the record's order is known.
  std::thread endable([&] { slept_whole = sleep_unless_ended(Pause::after_launch) ? 1 : 0; });
  ASSERT_TRUE(wait_for_held(Pause::after_launch));
  std::thread plain([&] {
    sleep_for(Pause::mining_round);
    plain_ended = true;
  });
  ASSERT_TRUE(wait_for_held(Pause::mining_round));
  end_pauses();
  endable.join();
  EXPECT_EQ(slept_whole, 0);
  EXPECT_FALSE(plain_ended);
  EXPECT_EQ(held_waits(Pause::mining_round), 1);
  // Later ones end at once, held or at the product's value.
  EXPECT_FALSE(sleep_unless_ended(Pause::after_launch));
  EXPECT_FALSE(sleep_unless_ended(Pause::probe_retry));
  EXPECT_EQ(requested_pauses(),
            (std::vector<Pause>{Pause::after_launch, Pause::mining_round, Pause::after_launch, Pause::probe_retry}));
  release_pause(Pause::mining_round);
  plain.join();
  EXPECT_TRUE(plain_ended);
  // Restoring undoes the end.
  restore_durations();
  set_duration(Pause::probe_retry, 0ms);
  EXPECT_TRUE(sleep_unless_ended(Pause::probe_retry));
}

TEST_F(Durations, RestoringLetsEveryHeldWaitGo) {
  hold_pause(Pause::tail_poll);
  std::thread waiter([] { sleep_for(Pause::tail_poll); });
  ASSERT_TRUE(wait_for_held(Pause::tail_poll));
  restore_durations();
  waiter.join();
  EXPECT_EQ(held_waits(Pause::tail_poll), 0);
}

}  // namespace
