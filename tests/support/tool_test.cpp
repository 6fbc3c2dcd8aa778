#include "support/tool_test.h"

#include <stdlib.h>

#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>

#include "mining/mining.h"
#include "monitor/tail.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "ui/dialogs.h"
#include "wallets/wallets.h"

namespace fs = std::filesystem;

void reset_tool_state() {
  // The run flag first, then the holds: a worker let out of a held wait sees
  // its run ended and stops instead of going round again.
  clear_mining_active();
  restore_durations();
  // stop_tail waits for the worker (up to its ten checks).
  std::unique_ptr<OpenWindow> window;
  leave_no_follower_running(window);
  clear_dialog_answers();
  set_active_gui_wallet(std::nullopt);
  set_rpc_url("http://" + std::string(RPC_HOST) + ":" + std::to_string(RPC_PORT) + "/");
  use_rpc_settings(RpcSettings{});
  unsetenv("KADRIM_RPC_USER");
  unsetenv("KADRIM_RPC_PASS");
}

ToolTest::ToolTest() : old_cwd_(fs::current_path()) {
  std::string pattern = (fs::temp_directory_path() / "kadrim-work-XXXXXX").string();
  work_dir_ = mkdtemp(pattern.data());
  fs::current_path(work_dir_);
  reset_tool_state();
  record_waits();
}

ToolTest::~ToolTest() {
  reset_tool_state();
  fs::current_path(old_cwd_);
  std::error_code ignored;
  fs::permissions(work_dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(work_dir_, ignored);
}

bool wait_for_held(Pause pause, int count, std::chrono::milliseconds limit) {
  if (!wait_until([&] { return held_waits(pause) >= count; }, limit)) return false;
  // What the waiting threads posted before their waits has run: the UI queue
  // runs in turns of a few milliseconds, so one turn may leave pieces queued.
  return drain_ui_queue(limit);
}

int times_requested(Pause pause, WaitKind kind) {
  int times = 0;
  for (const RequestedWait& wait : requested_waits())
    if (wait.pause == pause && wait.kind == kind) ++times;
  return times;
}

void FollowerWindow::SetUp() {
  shorten_durations();
  std::filesystem::create_directories(data_dir() + "/testnet3");
}

void FollowerWindow::TearDown() {
  // Held pauses go first, so the follower's worker ends at the stop.
  restore_durations();
  shorten_durations();
  leave_no_follower_running(window);
}

QPushButton* FollowerWindow::button() const { return window->find<QPushButton>("tailButton"); }

void FollowerWindow::click() { QTest::mouseClick(button(), Qt::LeftButton); }
