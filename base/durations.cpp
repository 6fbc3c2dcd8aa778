#include "base/durations.h"

#include <array>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::milliseconds, static_cast<size_t>(Pause::count_)> PRODUCT_DURATIONS{
    5000ms, 2000ms, 10000ms, 3000ms, 1000ms, 30000ms, 60000ms, 500ms, 100ms};

// Workers read these while a test may have set them beforehand: atomics keep
// that free of data races.
std::array<std::atomic<long long>, static_cast<size_t>(Pause::count_)> DURATIONS;

// Filled before main runs; restore_durations puts the product's values back.
[[maybe_unused]] const bool DURATIONS_SET = [] {
  restore_durations();
  return true;
}();

}  // namespace

std::chrono::milliseconds duration_of(Pause pause) {
  return std::chrono::milliseconds(DURATIONS[static_cast<size_t>(pause)].load());
}

void set_duration(Pause pause, std::chrono::milliseconds value) {
  DURATIONS[static_cast<size_t>(pause)] = value.count();
}

void restore_durations() {
  for (size_t i = 0; i < DURATIONS.size(); ++i) DURATIONS[i] = PRODUCT_DURATIONS[i].count();
}

void sleep_for(Pause pause) { std::this_thread::sleep_for(duration_of(pause)); }
