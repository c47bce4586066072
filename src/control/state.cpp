#include "control/state.h"

namespace control {

std::atomic<bool> ACTIVE{false};
std::atomic<std::int64_t> TARGET{0};

std::shared_ptr<Session> ControlState::current() {
  std::lock_guard lock(mutex_);
  return current_session_;
}

void ControlState::shutdown() {
  // Nothing can put a session in the slot until Act mode exists, so there is
  // no task to stop and no agent manager to shut down.
  std::lock_guard lock(mutex_);
  current_session_.reset();
}

}  // namespace control
