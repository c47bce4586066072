#include "agents/manager.h"

namespace agents::manager {

void AgentManager::stop(bool discard) {
  std::lock_guard lock(turn_mutex_);
  // No outside-agent turn can run yet, so there is nothing to cancel.
  (void)discard;
}

void AgentManager::shutdown() {
  stop(false);
  // No live agent process can exist yet, so there is nothing to end.
}

}  // namespace agents::manager
