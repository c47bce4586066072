#include "sensing/shake_detector.h"

#include <cstdlib>
#include <vector>

namespace shake_detector {

ShakeDetector::ShakeDetector(Settings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

void ShakeDetector::add(std::int32_t x, std::int32_t y, Clock::time_point now) {
  samples_.push_back({x, y, now});
  // A sample exactly `window` old still counts.
  while (!samples_.empty() && now - samples_.front().time > settings_.window) samples_.pop_front();
}

bool ShakeDetector::process(std::int32_t x, std::int32_t y) {
  const Clock::time_point now = now_();
  add(x, y, now);
  // No evaluation while cooling down; the samples gathered count afterwards.
  if (last_shake_ && now - *last_shake_ < settings_.cooldown) return false;
  if (samples_.size() < 3) return false;

  std::vector<std::int64_t> swings;
  std::int64_t pivot = samples_.front().x;
  int direction = 0;
  for (std::size_t i = 1; i < samples_.size(); ++i) {
    const std::int64_t a = samples_[i - 1].x, b = samples_[i].x;
    if (a == b) continue;
    const int step = b > a ? 1 : -1;
    if (direction != 0 && step != direction) {
      // A turn at a: the swing ends there, long enough or not.
      const std::int64_t swing = std::llabs(a - pivot);
      if (swing >= settings_.min_distance) swings.push_back(swing);
      pivot = a;
    }
    direction = step;
  }
  if (direction != 0) {
    const std::int64_t last = std::llabs(static_cast<std::int64_t>(samples_.back().x) - pivot);
    if (last >= settings_.min_distance) swings.push_back(last);
  }
  const std::uint64_t reversals = swings.empty() ? 0 : swings.size() - 1;
  if (reversals < settings_.min_reversals) return false;
  last_shake_ = now;
  samples_.clear();
  return true;
}

}  // namespace shake_detector
