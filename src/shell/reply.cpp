#include "shell/reply.h"

#include <atomic>

#include "base/log.h"

namespace shell {

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  ~State() {
    if (!done.exchange(true) && sink)
      sink(fail("The command " + command + " ended without an answer."));
  }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Reply::answer(Result<Answer> result) const {
  if (!state_) return;
  if (state_->done.exchange(true)) {
    base::log::line("[Tarvik]", "second answer to {} ignored", state_->command);
    return;
  }
  if (state_->sink) state_->sink(std::move(result));
}

bool Reply::answered() const { return state_ && state_->done.load(); }

}  // namespace shell
