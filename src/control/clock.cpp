#include "control/clock.h"

#include <thread>

namespace control {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
  bool wait_until(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock,
                  Instant deadline, const std::function<bool()>& done) override {
    if (deadline == Instant::max()) {
      changed.wait(lock, done);
      return true;
    }
    return changed.wait_until(lock, deadline, done);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace control
