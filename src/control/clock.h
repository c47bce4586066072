// The time source of an Act-mode task: the control state's grace windows,
// budgets and question time-outs, and the engine's glides and settle waits
// all read and wait through one Clock, so tests can run them on a clock of
// their own. Any thread may use a clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace control {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Sleeps the calling thread.
  virtual void sleep(Duration duration) = 0;
  // Waits on `changed` (whose mutex `lock` holds) until `done()` holds or
  // `deadline` passes; Instant::max() waits for `done()` alone. Answers
  // done().
  virtual bool wait_until(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock,
                          Instant deadline, const std::function<bool()>& done) = 0;
};

// The steady clock of the machine.
std::shared_ptr<Clock> system_clock();

}  // namespace control
