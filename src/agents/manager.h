// The outside-agent manager: owns the one agent process a place in the
// program talks to (the overlay has one manager for the life of the process;
// each Act-mode session has its own) and runs its turns one at a time. A new
// turn takes over at once from an older one, which is stopped and whose
// remaining output never reaches the page. The page can stop the running
// turn, and the agent is closed when its settings change, the user signs
// out or the program exits.
//
// Any thread may call `stop`. `run_turn` and `shutdown` block the calling
// thread (the turn's own worker, or a task), never the main thread's loop
// for longer than the running turn takes to stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agents/launch.h"
#include "agents/session.h"
#include "agents/turn.h"

namespace agents::manager {

class AgentManager {
 public:
  // Makes a new turn the current one; the one it replaces is discarded and
  // stopped.
  std::shared_ptr<Turn> supersede();

  // Stops the current turn, if any (dropping its remaining output when
  // `discard` is set); returns at once. A turn that has ended is unchanged.
  void stop(bool discard);

  // Stops the running turn without discarding it, waits until it has ended
  // with its closing events, then closes the live agent (its input closed, a
  // grace period, then its process group ended). Never fails.
  void shutdown();

  // How a turn whose exchange finished is closed: called with the outcome,
  // and for a reply cut at its limit with the sentence that says so, it
  // records the exchange and then sends the closing event ("ai-done", or
  // "ai-error" with that sentence), as history::end_turn does.
  using End = std::function<void(Outcome& outcome, std::optional<std::string> error)>;

  // Runs one turn for `ui`: supersedes the older turn, waits for the live
  // agent (turns get it in the order they came; one stopped while it waited
  // ends without touching it), prepares it (racing the turn's cancel), sends
  // the prompt and
  // serves the agent until it answers. Emits "ai-done" (or "ai-error") at
  // the end unless the turn was discarded. Answers the outcome only when the
  // prompt exchange finished, or its reply was cut at `kLongestReply` (the
  // reply then ends with the sentence that said so), and the turn was not
  // discarded.
  // `end`, when given, closes such a turn in the place of those events. It
  // runs before the agent is let go, so a `shutdown` (and the program's
  // exit) waits until the exchange is recorded.
  std::optional<Outcome> run_turn(Ui& ui, LaunchSpec spec, TurnRequest request, End end = {});

 private:
  // The live agent's lock, taken first in, first out, so turns use the agent
  // in the order they came (a plain mutex lets a newer waiter in first).
  class FairLock {
   public:
    void lock();
    void unlock();

   private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next comer draws
    std::uint64_t serving_ = 0;  // the ticket that holds the lock
  };

  std::mutex current_mutex_;  // held only to swap or signal `current_`
  std::shared_ptr<Turn> current_;
  FairLock live_mutex_;  // held by a running turn from start to end
  std::optional<Live> live_;
};

}  // namespace agents::manager
