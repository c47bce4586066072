// The horizontal-shake detector: fed each new pointer position, it reports
// when the last `window` of positions holds enough left-right reversals of
// long enough swings, then stays quiet for `cooldown`. Owned and used by one
// thread (the pointer listener); the clock is injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace shake_detector {

struct Settings {
  std::uint64_t min_reversals = 3;           // direction reversals needed
  std::chrono::milliseconds window{600};     // how far back samples reach
  std::chrono::milliseconds cooldown{2000};  // quiet time after a shake
  std::int32_t min_distance = 30;            // smallest swing that counts, in points
};

class ShakeDetector {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ShakeDetector(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  // Adds one sample at the clock's now; true when it completes a shake.
  bool process(std::int32_t x, std::int32_t y);

 private:
  struct Sample {
    std::int32_t x, y;
    Clock::time_point time;
  };
  void add(std::int32_t x, std::int32_t y, Clock::time_point now);

  Settings settings_;
  std::function<Clock::time_point()> now_;
  std::deque<Sample> samples_;
  std::optional<Clock::time_point> last_shake_;
};

}  // namespace shake_detector
