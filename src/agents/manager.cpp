#include "agents/manager.h"

#include <fmt/format.h>

#include <utility>

#include "agents/failures.h"
#include "agents/run.h"

namespace agents::manager {
namespace {

// Ends the live agent in an orderly way, if there is one.
void close_live(std::optional<Live>& slot) {
  if (!slot) return;
  Live live = std::move(*slot);
  slot.reset();
  acp::Connection::shutdown(std::move(live.connection));
}

// Closes a turn whose exchange finished: through `end` when given, else with
// the closing event alone.
void close_turn(Ui& ui, Outcome& outcome, const AgentManager::End& end,
                std::optional<std::string> error) {
  if (end) {
    end(outcome, std::move(error));
  } else if (error) {
    ui.emit("ai-error", Json(std::move(*error)));
  } else {
    ui.emit("ai-done", nullptr);
  }
}

}  // namespace

void AgentManager::FairLock::lock() {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void AgentManager::FairLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::shared_ptr<Turn> AgentManager::supersede() {
  auto turn = std::make_shared<Turn>();
  std::shared_ptr<Turn> replaced;
  {
    std::lock_guard lock(current_mutex_);
    replaced = std::exchange(current_, turn);
  }
  // Discarded before it is cancelled, so a turn that wakes on the cancel
  // always sees that its output is no longer wanted.
  if (replaced) replaced->stop(true);
  return turn;
}

void AgentManager::stop(bool discard) {
  std::lock_guard lock(current_mutex_);
  if (current_) current_->stop(discard);
}

void AgentManager::shutdown() {
  stop(false);
  std::lock_guard lock(live_mutex_);
  close_live(live_);
}

std::optional<Outcome> AgentManager::run_turn(Ui& ui, LaunchSpec spec, TurnRequest request,
                                              End end) {
  std::shared_ptr<Turn> turn = supersede();
  std::lock_guard lock(live_mutex_);

  // A stop that came before the agent was ready wins over the preparation.
  // A turn stopped while it waited for the agent never spoke to it and
  // leaves it as it is (a newer question is about to use it); one stopped
  // during the preparation drops the half-ready agent, which ends its
  // process group at once.
  auto stopped_early = [&](bool touched) {
    if (touched) live_.reset();
    if (!turn->is_discarded()) {
      ui.emit("ai-chunk", Json("Stopped."));
      ui.emit("ai-done", nullptr);
    }
    return std::nullopt;
  };
  if (turn->cancel.cancelled()) return stopped_early(false);
  acp::Expected<bool> prepared = prepare(live_, spec, request, turn->cancel.token());
  if (!prepared && turn->cancel.cancelled()) return stopped_early(true);
  if (!prepared) {
    live_.reset();
    report(*turn, ui, spec, std::move(prepared.error()));
    return std::nullopt;
  }
  bool fresh = *prepared;

  Run run(turn, ui, spec);
  if (fresh && !request.new_session) {
    say(run,
        fmt::format("_{} was restarted, so it does not remember earlier messages._", spec.name));
    run.new_paragraph = true;
  }
  acp::Expected<void> prompted = prompt(run, *live_, request, fresh);
  if (!prompted) {
    // The agent is closed: a reply cut at its limit may still be streaming,
    // and the next turn must not read the rest of it.
    close_live(live_);
    // A reply cut at its limit is still what the user was shown: it is kept,
    // with the sentence that ends it.
    if (!run.reply_full || turn->is_discarded()) {
      report(*turn, ui, spec, std::move(prompted.error()));
      return std::nullopt;
    }
    std::string sentence = explain(spec, prompted.error());
    run.outcome.reply += "\n\n" + sentence;
    close_turn(ui, run.outcome, end, std::move(sentence));
    return std::move(run.outcome);
  }
  // Until the next turn nobody reads what the agent writes.
  live_->connection.between_turns(true);
  if (turn->is_discarded()) return std::nullopt;
  close_turn(ui, run.outcome, end, std::nullopt);
  return std::move(run.outcome);
}

}  // namespace agents::manager
