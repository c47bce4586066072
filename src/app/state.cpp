#include "app/state.h"

#include <utility>
#include <vector>

namespace app {

bool Approvals::decide(const std::string& call_id, bool decision) {
  std::shared_ptr<base::OneShot<bool>> waiter;
  {
    std::lock_guard lock(mutex);
    auto found = waiting.find(call_id);
    if (found == waiting.end()) return false;
    waiter = std::move(found->second);
    waiting.erase(found);
  }
  // Sent outside the lock: the waiting turn may take the lock as it wakes.
  waiter->send(decision);
  return true;
}

void Approvals::ask(const std::string& call_id, std::shared_ptr<base::OneShot<bool>> waiter) {
  std::shared_ptr<base::OneShot<bool>> answered_no;
  {
    std::lock_guard lock(mutex);
    if (closed) {
      answered_no = std::move(waiter);
    } else {
      answered_no = std::exchange(waiting[call_id], std::move(waiter));
    }
  }
  if (answered_no) answered_no->send(false);
}

void Approvals::forget(const std::string& call_id,
                       const std::shared_ptr<base::OneShot<bool>>& waiter) {
  std::lock_guard lock(mutex);
  if (auto found = waiting.find(call_id); found != waiting.end() && found->second == waiter)
    waiting.erase(found);
}

void Approvals::close() {
  std::map<std::string, std::shared_ptr<base::OneShot<bool>>> asked;
  {
    std::lock_guard lock(mutex);
    closed = true;
    asked.swap(waiting);
  }
  for (auto& [call_id, waiter] : asked) waiter->send(false);
}

Turns::Ticket Turns::enter() {
  {
    std::lock_guard lock(count_->mutex);
    if (count_->closed) return nullptr;
    ++count_->running;
  }
  // The count outlives this object while a ticket holds it.
  return Ticket(count_.get(), [count = count_](void*) {
    {
      std::lock_guard lock(count->mutex);
      --count->running;
    }
    count->ended.notify_all();
  });
}

void Turns::close() {
  {
    std::lock_guard lock(count_->mutex);
    count_->closed = true;
  }
  count_->closing.cancel();
}

bool Turns::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(count_->mutex);
  return count_->ended.wait_for(lock, limit, [&] { return count_->running == 0; });
}

}  // namespace app
