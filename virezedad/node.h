// The node's state, its settings, its shutdown and the process around it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "virezedad/chain.h"
#include "virezedad/config.h"
#include "virezedad/log.h"
#include "virezedad/wallets.h"

namespace virezedad {

struct node_settings {
  mining_settings mining;
  double warmup_seconds = 0;  // calls but "stop" answer -28 this long after start
};

// VIREZEDAD_DIFFICULTY (expected tries per block), VIREZEDAD_POF_COOLDOWN (seconds, 0 = off),
// VIREZEDAD_WARMUP_SECONDS (fractional seconds). Throws std::runtime_error on a bad value.
node_settings node_settings_from_environment();

// Everything the RPC methods work on. network_dir is <datadir>/testnet3; the constructor
// creates it and opens debug.log, chain.sqlite and wallets/ there. Loaded wallets start empty.
struct node {
  node(std::filesystem::path network_dir, rpc_settings rpc, node_settings settings);

  const std::filesystem::path network_dir;
  const rpc_settings rpc;
  const node_settings settings;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  debug_log log;
  chain blocks;
  wallet_store wallets;
  std::atomic<bool> stopping{false};  // cancels mining at shutdown

  std::mutex shutdown_mutex;
  std::condition_variable shutdown_changed;
  bool shutdown_requested = false;
};

void request_shutdown(node& state);
// true once shutdown was requested; waits at most timeout for it.
bool wait_for_shutdown(node& state, std::chrono::milliseconds timeout);

// Holds an flock on <network_dir>/.lock for as long as the returned descriptor stays open.
// A node that holds it and has begun shutting down is waited for, up to wait_for_stopping;
// throws std::runtime_error when another instance holds it (and is not stopping in time).
int lock_data_directory(const std::filesystem::path& network_dir,
                        std::chrono::milliseconds wait_for_stopping = std::chrono::milliseconds(5000));
// Tells later starts that this node is going away and its lock is worth waiting for.
void mark_data_directory_stopping(int lock_fd);

// Raises this process's soft descriptor limit to its hard limit, as many connections need a
// descriptor each. Returns the soft limit now in force.
unsigned long raise_descriptor_limit();

// "rpc.port" in the network directory: the bound port in decimal and a newline, while the node runs.
inline constexpr const char* PORT_FILE = "rpc.port";

// The whole program: command line, configuration, -daemon, serving until stop or a signal.
int run_virezedad(int argc, char** argv);

}  // namespace virezedad
