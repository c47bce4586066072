// Act mode's process-wide state: the slot of the current task session, and
// the two atomics that the pointer listener and the shake action share with
// it. Until Act mode exists in this build the slot stays empty. Any thread
// may use these.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace control {

// One Act-mode task; defined with Act mode itself.
class Session;

// True while an Act-mode task runs; the pointer listener starts no shake
// action while it is set.
extern std::atomic<bool> ACTIVE;
// The front target at the last shake: a window number, or the negated
// process id of the front application when none of its windows is on
// screen; 0 until the first shake.
extern std::atomic<std::int64_t> TARGET;

class ControlState {
 public:
  // The current session, or nullptr when there is none.
  std::shared_ptr<Session> current();

  // Ends a running task as stopped and shuts down the agent manager it holds;
  // waits for that. Used once, at exit.
  void shutdown();

 private:
  std::mutex mutex_;
  std::shared_ptr<Session> current_session_;
};

}  // namespace control
