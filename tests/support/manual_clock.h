// A clock for Act-mode tests: virtual time that moves only when a thread
// sleeps on it, a test advances it, or a wait runs out. Sleeps are recorded
// so a test can read back the waits of a glide or a settle as a sequence.
// A timed wait first gives the other threads a real moment (long waits get
// `slack`, short ones none) and then jumps to its deadline; a wait without a
// deadline gives up, failing the test, after 20 real seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "control/clock.h"

namespace control_test {

class ManualClock final : public control::Clock {
 public:
  explicit ManualClock(std::chrono::milliseconds slack = std::chrono::milliseconds(1500))
      : slack_(slack) {}

  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep(Duration duration) override {
    std::lock_guard lock(mutex_);
    now_ += duration;
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
  }

  bool wait_until(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock,
                  Instant deadline, const std::function<bool()>& done) override {
    if (done()) return true;
    if (deadline == Instant::max()) {
      if (changed.wait_for(lock, std::chrono::seconds(20), done)) return true;
      std::fprintf(stderr, "ManualClock: an untimed wait never ended\n");
      std::abort();
    }
    const Instant start = now();
    if (deadline <= start) return false;
    if (deadline - start > std::chrono::seconds(1) && changed.wait_for(lock, slack_, done))
      return true;
    {
      std::lock_guard guard(mutex_);
      if (now_ < deadline) now_ = deadline;
    }
    return done();
  }

  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

  // The sleeps so far, in milliseconds, in order.
  std::vector<long long> sleeps() const {
    std::lock_guard lock(mutex_);
    std::vector<long long> out;
    for (auto each : sleeps_) out.push_back(each.count());
    return out;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mutex_;
  Instant now_{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::chrono::milliseconds slack_;
};

}  // namespace control_test
