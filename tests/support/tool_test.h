#pragma once
// The base of every test fixture. Each test gets a fresh, empty HOME and
// working directory, and finds the tool's process-wide state as a fresh
// process has it: the product's durations (recording, nothing held), no
// queued dialog answers, no active wallet, the node's own endpoint and no
// credentials, no mining run and no follower run. The same reset runs after
// the test, once its own members (windows, nodes) are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/durations.h"
#include "support/gui_helpers.h"

// What ToolTest does before and after each test; usable on its own.
void reset_tool_state();

class ToolTest : public ::testing::Test {
 protected:
  ToolTest();
  ~ToolTest() override;

  const std::string& work_dir() const { return work_dir_; }

  TempHome home;

 private:
  std::string work_dir_;
  std::string old_cwd_;
};

// The follower's one fixture: the window, the node's log directory (no log
// in it yet) and the follower's button at hand, the pauses shortened; the
// follower is stopped after the test, whatever it did or held.
class FollowerWindow : public ToolTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  QPushButton* button() const;
  void click();
  std::string pane() const { return window->text(); }
  std::string data_dir() const { return home.path() + "/.verivore"; }
  std::string log_path() const { return data_dir() + "/testnet3/debug.log"; }

  std::unique_ptr<OpenWindow> window = std::make_unique<OpenWindow>();
};

// Runs the event loop until `count` threads wait in a held sleep_for(pause),
// then runs what they posted before their waits. The limit only catches a hang.
bool wait_for_held(Pause pause, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(60));
// How often `pause` was asked for as this kind since the record was cleared.
int times_requested(Pause pause, WaitKind kind = WaitKind::pause);
