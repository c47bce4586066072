// One agent turn: the built-in assistant answers a question from the
// overlay over several model rounds, running at most one tool call per round
// through the safety policy and the user's approval, until a reply holds no
// tool call or the round limit is reached. Falls back once from native
// function calling to the text protocol when the provider refuses tools, and
// retries once after a rate limit. Every turn, however it ends, emits
// "ai-done" once and saves one history entry. Runs on its own task; never on
// the main thread.
#pragma once

#include <chrono>
#include <memory>

#include "agent_loop/reply_stream.h"
#include "agent_loop/setup.h"
#include "agent_loop/tool_call.h"
#include "app/state.h"
#include "shell/app.h"

namespace agent_loop {

// The turn's waits; tests shorten them.
struct TurnWaits {
  StreamLimits stream;
  CallWaits call;
  std::chrono::milliseconds rate_limit_pause = std::chrono::seconds(3);
};

// Runs the whole turn on the calling thread.
void run(shell::App& app, TurnInputs inputs, std::shared_ptr<app::Approvals> approvals,
         const TurnWaits& waits = {});

}  // namespace agent_loop
