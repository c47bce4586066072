// The application state that the shell hands to commands: the tool calls
// waiting for the user's approval, the one outside-agent manager of the
// process, and the overlay's turns running in the background. All
// are shared by reference counting; the approval map is guarded by its own
// mutex, held only to insert, take or remove an entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agents/manager.h"
#include "base/sync.h"

namespace app {

// Tool calls waiting for the user: call id -> the one-shot that carries the
// yes/no decision to the waiting turn.
struct Approvals {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<base::OneShot<bool>>> waiting;
  // Set when the program closes: no call is asked any more.
  bool closed = false;

  // Removes the entry of `call_id` and sends `decision` on it; answers false
  // when no call of that id was waiting.
  bool decide(const std::string& call_id, bool decision);
  // Makes `waiter` the question of `call_id`; a question of the same id that
  // it replaces is answered no. Once closed, `waiter` is answered no at once.
  void ask(const std::string& call_id, std::shared_ptr<base::OneShot<bool>> waiter);
  // Removes the question of `call_id` while `waiter` is still the one asked.
  void forget(const std::string& call_id, const std::shared_ptr<base::OneShot<bool>>& waiter);
  // Answers no to every call waiting and to every call asked from now on.
  void close();
};

// What ends a turn the program's exit cut short: after what the user was
// shown, in its saved exchange, and as its closing "ai-error".
inline constexpr std::string_view kCutShortAtExit =
    "The answer was cut short because Tarvik closed.";

// The turns that stream to the windows (a plain question's answer, the
// built-in assistant's and the outside agents' turns, for as long as each
// runs, also after the command that started it has answered), counted so
// the exit can wait for them: none may outlive the app it reports to. The
// exit also stops them: a turn watches `closing` and ends at once, keeping
// what the user was shown.
class Turns {
 public:
  // Held by a turn for as long as it runs.
  using Ticket = std::shared_ptr<void>;
  // A ticket, or none once closed (the turn is then not started).
  Ticket enter();
  // Takes no more turns from now on, and stops those that run.
  void close();
  // Fires when the program closes; valid while a ticket is held.
  const base::CancelToken& closing() const { return count_->closing; }
  // Waits at most `limit` until no turn holds a ticket; answers whether none
  // does.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    bool closed = false;
    base::CancelToken closing;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

struct AppState {
  std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>();
  std::shared_ptr<agents::manager::AgentManager> agent_manager =
      std::make_shared<agents::manager::AgentManager>();
  std::shared_ptr<Turns> turns = std::make_shared<Turns>();
};

}  // namespace app
