#pragma once
// Every fixed pause and time limit of the tool, in one place. The product's
// values never change; tests and benchmarks shorten them with set_duration.
//
// The product asks for a time in two ways: duration_of when it applies a
// limit (an RPC exchange, the stop request) and sleep_for when it pauses.
// Tests see both through the seam below: they assert which pause or limit was
// asked for instead of timing it, and hold a pause until they release it.
// Without a test turning it on, the seam records nothing and holds nothing.
//
// The pauses of the start-up can be cut short: the tool asked to end must not
// wait out a pause first.
#include <chrono>
#include <functional>
#include <vector>

// The product's values are in durations.cpp, each beside its name.
enum class Pause {
  after_launch,        // after the node process has been started
  probe_retry,         // after a failed readiness probe try
  rpc_call,            // limit of one JSON-RPC exchange
  stop_request,        // limit of the stop request at shutdown
  after_wallet_call,   // after creating or loading a wallet
  mining_round,        // between mining rounds
  mining_failure,      // after an unexpected mining failure
  tail_poll,           // between follower polls that found nothing
  tail_stop_check,     // between the checks of a stopping follower
  console_drain,       // limit of the wait for the console's waiting lines at exit
  count_
};

// The limit for `pause`; the product calls it when it applies the limit.
std::chrono::milliseconds duration_of(Pause pause);
void set_duration(Pause pause, std::chrono::milliseconds value);
// The product's values again; also ends recording, clears the record, lets
// every held pause go and makes end_pauses undone.
void restore_durations();
// Pauses the calling thread for `pause` (or while a test holds it).
void sleep_for(Pause pause);
// The same pause, with `meanwhile` run first on the calling thread: the pause
// counts from the call, so the work takes none of its time unless it takes
// longer than the pause. `meanwhile` must not throw.
void sleep_for(Pause pause, const std::function<void()>& meanwhile);
// The same pause, cut short once end_pauses has been called (before it began
// or while it runs, held by a test or not). True when it was slept whole.
bool sleep_unless_ended(Pause pause, const std::function<void()>& meanwhile = {});
// Ends every sleep_unless_ended now and from now on; plain sleep_for pauses
// are not touched. Any thread, but not a signal handler.
void end_pauses();

// ---------------------------------------------------------------------------
// Test seam

enum class WaitKind { limit, pause };

struct RequestedWait {
  Pause pause;
  WaitKind kind;
  std::chrono::milliseconds value;  // what the pause or limit was set to then
  bool operator==(const RequestedWait&) const = default;
};

// From now on every duration_of (a limit) and sleep_for (a pause) is
// recorded, in the order asked, from every thread.
void record_waits();
std::vector<RequestedWait> requested_waits();
// The pauses slept (limits left out), in order.
std::vector<Pause> requested_pauses();
void clear_requested_waits();

// From now on sleep_for(pause) blocks until release_pause(pause) instead of
// sleeping its value. The wait is recorded when it begins.
void hold_pause(Pause pause);
// Lets every wait now held on `pause` end; later ones are held again.
void release_pause(Pause pause);
// Ends the hold on `pause`; held waits end now and later ones sleep as usual.
void stop_holding(Pause pause);
// How many threads wait in a held sleep_for(pause) now.
int held_waits(Pause pause);
