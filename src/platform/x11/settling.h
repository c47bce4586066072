// The one measure for following a stream of changes that each call for a
// read of what a window shows: another window in front, a new title, a
// page's own events on the accessibility bus. A burst is followed once it
// settles (100 ms of quiet), at least once a second while it goes on, and
// never sooner than a quarter of a second after the last time, so a page
// that changes without pause costs at most a few reads a second. Not
// thread-safe: its owner holds its own lock around it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace platform::x11 {

class Settling {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuiet = std::chrono::milliseconds(100);
  static constexpr auto kLongest = std::chrono::seconds(1);
  static constexpr auto kSpacing = std::chrono::milliseconds(250);

  // A change seen at `now`.
  void changed(Clock::time_point now) {
    if (!first_) first_ = now;
    last_ = now;
  }
  // When the changes seen are to be followed; nothing when none waits.
  std::optional<Clock::time_point> due() const {
    if (!first_) return std::nullopt;
    const Clock::time_point settled = std::min(last_ + kQuiet, *first_ + kLongest);
    return followed_ ? std::max(settled, *followed_ + kSpacing) : settled;
  }
  // Whether the changes are due at `now`; if so they count as followed.
  bool take_if_due(Clock::time_point now) {
    const auto at = due();
    if (!at || now < *at) return false;
    first_.reset();
    followed_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> first_;
  Clock::time_point last_{};
  std::optional<Clock::time_point> followed_;
};

}  // namespace platform::x11
