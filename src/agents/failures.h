// How a failed exchange with an outside agent reaches the user: one sentence
// that names the agent, sent as "ai-error" for a turn unless the turn was
// discarded. Any thread.
#pragma once

#include <string>

#include "agents/acp.h"
#include "agents/launch.h"
#include "agents/turn.h"

namespace agents::manager {

// "NAME problem: CLAUSE" for a clause; "NAME is not signed in. HINT" for an
// error answer that asks to sign in; "NAME reported a problem. MESSAGE" for
// any other error answer.
std::string explain(const LaunchSpec& spec, const acp::Failure& failure);

// Emits "ai-error" with `explain`'s sentence through `ui`, unless `turn` was
// discarded (then nothing happens at all).
void report(const Turn& turn, Ui& ui, const LaunchSpec& spec, acp::Failure failure);

}  // namespace agents::manager
