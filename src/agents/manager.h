// The outside-agent manager: owns the current outside-agent turn and the live
// agent process. Stopping a turn and shutting the agent down are the two
// operations the rest of the core needs of it. Until outside agents exist in
// this build there is never a turn or an agent, so both have nothing to do.
// Any thread may use it.
#pragma once

#include <mutex>

namespace agents::manager {

class AgentManager {
 public:
  // Marks the running turn, if any, as cancelled (and to be discarded when
  // `discard` is set) and wakes it; returns at once without waiting.
  void stop(bool discard);

  // Stops the current turn the way `stop(false)` does, then ends the live
  // agent process. Blocks until that is done; callers that must not wait run
  // it as a task of its own. Never fails towards the caller.
  void shutdown();

 private:
  std::mutex turn_mutex_;
};

}  // namespace agents::manager
