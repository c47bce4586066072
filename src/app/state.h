// The application state that the shell hands to commands: the tool calls
// waiting for the user's approval, and the one outside-agent manager of the
// process. Both are shared by reference counting; the approval map is guarded
// by its own mutex, held only to insert, take or remove an entry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents/manager.h"
#include "base/sync.h"

namespace app {

// Tool calls waiting for the user: call id -> the one-shot that carries the
// yes/no decision to the waiting turn.
struct Approvals {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<base::OneShot<bool>>> waiting;

  // Removes the entry of `call_id` and sends `decision` on it; answers false
  // when no call of that id was waiting.
  bool decide(const std::string& call_id, bool decision);
};

struct AppState {
  std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>();
  std::shared_ptr<agents::manager::AgentManager> agent_manager =
      std::make_shared<agents::manager::AgentManager>();
};

}  // namespace app
