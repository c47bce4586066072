#include "app/state.h"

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

}  // namespace app
