#include "base/durations.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr size_t PAUSE_COUNT = static_cast<size_t>(Pause::count_);

// The product's values, each beside its name; -Wswitch names a pause left out.
constexpr std::chrono::milliseconds _product_value(Pause pause) {
  switch (pause) {
    case Pause::after_launch: return 5s;
    case Pause::probe_retry: return 2s;
    case Pause::rpc_call: return 10s;
    case Pause::stop_request: return 3s;
    case Pause::after_wallet_call: return 1s;
    case Pause::mining_round: return 30s;
    case Pause::mining_failure: return 60s;
    case Pause::tail_poll: return 500ms;
    case Pause::tail_stop_check: return 100ms;
    case Pause::console_drain: return 1s;
    case Pause::count_: break;
  }
  return 0ms;
}

// Workers read these while a test may have set them beforehand: atomics keep
// that free of data races.
std::array<std::atomic<long long>, PAUSE_COUNT> DURATIONS;

// Set while a test records or holds anything; the product's own runs never
// take the seam's lock.
std::atomic<bool> SEAM_ACTIVE{false};

struct Seam {
  std::mutex mutex;
  std::condition_variable changed;
  bool recording = false;
  std::vector<RequestedWait> record;
  std::array<bool, PAUSE_COUNT> held{};
  // Moves on at each release, so a held wait knows its release has come.
  std::array<unsigned long long, PAUSE_COUNT> releases{};
  std::array<int, PAUSE_COUNT> waiting{};
};

// Never destroyed: a detached worker may still be in a held wait while the
// process exits.
Seam& _seam() {
  static Seam* seam = new Seam;
  return *seam;
}

// Set by end_pauses; read by every sleep_unless_ended.
std::atomic<bool> PAUSES_ENDED{false};

// What a sleep_unless_ended outside the seam waits on. Never destroyed, as
// the seam.
struct Wake {
  std::mutex mutex;
  std::condition_variable ended;
};
Wake& _wake() {
  static Wake* wake = new Wake;
  return *wake;
}

size_t _index(Pause pause) { return static_cast<size_t>(pause); }

std::chrono::milliseconds _value(Pause pause) { return std::chrono::milliseconds(DURATIONS[_index(pause)].load()); }

void _update_active(const Seam& seam) {
  bool any_held = false;
  for (bool held : seam.held) any_held = any_held || held;
  SEAM_ACTIVE = seam.recording || any_held;
}

void _note(Seam& seam, Pause pause, WaitKind kind) {
  if (seam.recording) seam.record.push_back({pause, kind, _value(pause)});
}

// Filled before main runs; restore_durations puts the product's values back.
[[maybe_unused]] const bool DURATIONS_SET = [] {
  for (size_t i = 0; i < PAUSE_COUNT; ++i) DURATIONS[i] = _product_value(static_cast<Pause>(i)).count();
  return true;
}();

// sleep_for and sleep_unless_ended; `endable` lets end_pauses cut the pause
// short. True when the pause was slept (or held) whole.
bool _sleep(Pause pause, const std::function<void()>& meanwhile, bool endable) {
  const auto until = std::chrono::steady_clock::now() + _value(pause);
  auto ended = [endable] { return endable && PAUSES_ENDED.load(); };
  if (SEAM_ACTIVE) {
    Seam& seam = _seam();
    std::unique_lock lock(seam.mutex);
    _note(seam, pause, WaitKind::pause);
    if (meanwhile) {
      lock.unlock();
      meanwhile();
      lock.lock();
    }
    const size_t i = _index(pause);
    if (seam.held[i]) {
      const unsigned long long release = seam.releases[i];
      ++seam.waiting[i];
      seam.changed.wait(lock, [&] { return !seam.held[i] || seam.releases[i] != release || ended(); });
      --seam.waiting[i];
      return !ended();
    }
  } else if (meanwhile) {
    meanwhile();
  }
  if (!endable) {
    std::this_thread::sleep_until(until);
    return true;
  }
  Wake& wake = _wake();
  std::unique_lock lock(wake.mutex);
  return !wake.ended.wait_until(lock, until, ended);
}

}  // namespace

std::chrono::milliseconds duration_of(Pause pause) {
  if (SEAM_ACTIVE) {
    Seam& seam = _seam();
    std::lock_guard lock(seam.mutex);
    _note(seam, pause, WaitKind::limit);
  }
  return _value(pause);
}

void set_duration(Pause pause, std::chrono::milliseconds value) { DURATIONS[_index(pause)] = value.count(); }

void restore_durations() {
  for (size_t i = 0; i < PAUSE_COUNT; ++i) DURATIONS[i] = _product_value(static_cast<Pause>(i)).count();
  PAUSES_ENDED = false;
  Seam& seam = _seam();
  {
    std::lock_guard lock(seam.mutex);
    seam.recording = false;
    seam.record.clear();
    seam.held.fill(false);
    _update_active(seam);
  }
  seam.changed.notify_all();
}

void sleep_for(Pause pause) { _sleep(pause, {}, false); }

void sleep_for(Pause pause, const std::function<void()>& meanwhile) { _sleep(pause, meanwhile, false); }

bool sleep_unless_ended(Pause pause, const std::function<void()>& meanwhile) {
  return _sleep(pause, meanwhile, true);
}

void end_pauses() {
  PAUSES_ENDED = true;
  // Taking each lock once after the flag is set means a waiter either saw
  // the flag or is already waiting and gets the notification.
  Wake& wake = _wake();
  { std::lock_guard lock(wake.mutex); }
  wake.ended.notify_all();
  Seam& seam = _seam();
  { std::lock_guard lock(seam.mutex); }
  seam.changed.notify_all();
}

void record_waits() {
  Seam& seam = _seam();
  std::lock_guard lock(seam.mutex);
  seam.recording = true;
  _update_active(seam);
}

std::vector<RequestedWait> requested_waits() {
  Seam& seam = _seam();
  std::lock_guard lock(seam.mutex);
  return seam.record;
}

std::vector<Pause> requested_pauses() {
  std::vector<Pause> pauses;
  for (const RequestedWait& wait : requested_waits())
    if (wait.kind == WaitKind::pause) pauses.push_back(wait.pause);
  return pauses;
}

void clear_requested_waits() {
  Seam& seam = _seam();
  std::lock_guard lock(seam.mutex);
  seam.record.clear();
}

void hold_pause(Pause pause) {
  Seam& seam = _seam();
  std::lock_guard lock(seam.mutex);
  seam.held[_index(pause)] = true;
  _update_active(seam);
}

void release_pause(Pause pause) {
  Seam& seam = _seam();
  {
    std::lock_guard lock(seam.mutex);
    ++seam.releases[_index(pause)];
  }
  seam.changed.notify_all();
}

void stop_holding(Pause pause) {
  Seam& seam = _seam();
  {
    std::lock_guard lock(seam.mutex);
    seam.held[_index(pause)] = false;
    _update_active(seam);
  }
  seam.changed.notify_all();
}

int held_waits(Pause pause) {
  Seam& seam = _seam();
  std::lock_guard lock(seam.mutex);
  return seam.waiting[_index(pause)];
}
