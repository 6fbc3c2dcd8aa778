#pragma once
// Every fixed pause and time limit of the tool, in one place. The product's
// values never change; tests and benchmarks shorten them with set_duration.
#include <chrono>

enum class Pause {
  after_launch,        // 5 s after the node process has been started
  probe_retry,         // 2 s after a failed readiness probe try
  rpc_call,            // 10 s limit of one JSON-RPC exchange
  stop_request,        // 3 s limit of the stop request at shutdown
  after_wallet_call,   // 1 s after creating or loading a wallet
  mining_round,        // 30 s between mining rounds
  mining_failure,      // 60 s after an unexpected mining failure
  tail_poll,           // 0.5 s between follower polls that found nothing
  tail_stop_check,     // 0.1 s between the checks of a stopping follower
  count_
};

std::chrono::milliseconds duration_of(Pause pause);
void set_duration(Pause pause, std::chrono::milliseconds value);
void restore_durations();
void sleep_for(Pause pause);
