#include "base/pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace base {
namespace {

// A cached thread pool. Idle threads end after a minute. The pools live for
// the whole process (never destroyed), so exit never waits on a task.
class Pool {
 public:
  void submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      wake_.notify_one();
    } else {
      std::thread([this] { work(); }).detach();
    }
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

void spawn(std::function<void()> task) { worker_pool().submit(std::move(task)); }
void spawn_blocking(std::function<void()> task) { blocking_pool().submit(std::move(task)); }

}  // namespace base
