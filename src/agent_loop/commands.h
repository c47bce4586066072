// The page commands of the built-in assistant: `agent_query` starts an agent
// turn in the background and answers at once; `approve_tool_call` and
// `reject_tool_call` answer a tool call waiting for the user. Their argument
// records are read by camelCase key; the router binds the names. The bodies
// run as asynchronous tasks, never on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_loop/turn.h"
#include "app/args.h"
#include "app/state.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/reply.h"

namespace agent_loop::commands {

using base::json::Json;
using shell::Answer;

struct AgentQueryArgs {
  std::string prompt;
  std::optional<std::string> selected_text;
  std::optional<std::string> screenshot_b64;
  std::optional<std::string> window_title;
  std::optional<Json> app_context;
  std::optional<std::vector<Json>> conversation_history;
  std::optional<std::string> content_type;
};
Result<AgentQueryArgs> read_agent_query(const app::ArgReader& in);
// Starts the turn on the worker pool, counted in `turns` until it ends;
// `waits` is for tests.
Result<Answer> agent_query(shell::App& app, const std::shared_ptr<app::Approvals>& approvals,
                           app::Turns& turns, AgentQueryArgs args, const TurnWaits& waits = {});

struct ApproveArgs {
  std::string call_id;
};
Result<ApproveArgs> read_approve(const app::ArgReader& in);
Result<Answer> approve_tool_call(app::Approvals& approvals, ApproveArgs args);

struct RejectArgs {
  std::string call_id;
  std::optional<std::string> reason;  // accepted, not used
};
Result<RejectArgs> read_reject(const app::ArgReader& in);
Result<Answer> reject_tool_call(app::Approvals& approvals, RejectArgs args);

}  // namespace agent_loop::commands
