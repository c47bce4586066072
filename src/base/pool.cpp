#include "base/pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace base {
namespace {

// A cached thread pool. Idle threads end after a minute. The pools live for
// the whole process (never destroyed), so exit never waits on a task.
class Pool {
 public:
  Status submit(std::function<void()> task) {
    std::function<void()> refused;  // dropped outside the lock
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      // An idle thread counts as idle until it wakes: tasks submitted one
      // after the other must not all be promised to the same one, or a long
      // task would hold the others back.
      if (static_cast<std::size_t>(idle_) >= tasks_.size()) {
        wake_.notify_one();
        return {};
      }
      try {
        std::thread([this] { work(); }).detach();
        return {};
      } catch (const std::system_error& error) {
        // Ours is the newest task: nothing took it yet.
        refused = std::move(tasks_.back());
        tasks_.pop_back();
        reason = error.code().message();
      }
    }
    log::line("[Tarvik]", "no thread could be started for a background task: {}", reason);
    return fail("Tarvik could not start this now: the system refused a new thread (" + reason +
                "). Try again in a moment.");
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        bool woke = wake_.wait_for(lock, std::chrono::seconds(60), [&] { return !tasks_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& error) {
        log::line("[Tarvik]", "a background task failed: {}", error.what());
      } catch (...) {
        log::line("[Tarvik]", "a background task failed");
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
};

Pool& worker_pool() {
  static Pool* pool = new Pool();
  return *pool;
}
Pool& blocking_pool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

Status spawn(std::function<void()> task) { return worker_pool().submit(std::move(task)); }
Status spawn_blocking(std::function<void()> task) {
  return blocking_pool().submit(std::move(task));
}

}  // namespace base
