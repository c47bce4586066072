#include "agent_loop/commands.h"

#include "account/account.h"
#include "base/log.h"
#include "base/pool.h"
#include "config/config.h"

namespace agent_loop::commands {

Result<AgentQueryArgs> read_agent_query(const app::ArgReader& in) {
  AgentQueryArgs args;
  args.prompt = TRY(in.string("prompt"));
  args.selected_text = TRY(in.optional_string("selectedText"));
  args.screenshot_b64 = TRY(in.optional_string("screenshotB64"));
  args.window_title = TRY(in.optional_string("windowTitle"));
  args.app_context = TRY(in.optional_value("appContext"));
  args.conversation_history = TRY(in.optional_values("conversationHistory"));
  args.content_type = TRY(in.optional_string("contentType"));
  return args;
}

Result<Answer> agent_query(shell::App& app, const std::shared_ptr<app::Approvals>& approvals,
                           app::Turns& turns, AgentQueryArgs args, const TurnWaits& waits) {
  TRY_STATUS(account::require_signed_in());
  config::AppConfig settings = TRY(config::read_config());
  const std::string& agent = settings.agent;
  if (agent == "codex" || agent == "claude" || agent == "hermes" || agent == "antigravity")
    return fail("This needs Tarvik's own assistant.");
  // With the hosted service only the tools the policy always asks about
  // are asked about; the stored setting stays as it is.
  if (settings.provider == "managed") settings.always_ask_before_ui_control = false;

  TurnInputs inputs{
      .prompt = args.prompt,
      .selected_text = std::move(args.selected_text),
      .screenshot = std::move(args.screenshot_b64),
      .window_title = std::move(args.window_title),
      .app_context = std::move(args.app_context),
      .history = std::move(args.conversation_history).value_or(std::vector<Json>{}),
      .settings = std::move(settings),
      .content_type = std::move(args.content_type).value_or("unknown"),
      .history_query = std::move(args.prompt),
  };
  // The turn holds its ticket to the end, so the exit waits for it.
  app::Turns::Ticket ticket = turns.enter();
  if (!ticket) return fail("Tarvik is closing.");
  // The program closing stops the model's reply (the ticket keeps its
  // stop alive).
  TurnWaits turn_waits = waits;
  turn_waits.stream.stop = &turns.closing();
  TRY_STATUS(base::spawn([&app, approvals, inputs = std::move(inputs), waits = turn_waits,
                          ticket = std::move(ticket)]() mutable {
    run(app, std::move(inputs), approvals, waits);
    ticket.reset();
  }));
  return nullptr;
}

Result<ApproveArgs> read_approve(const app::ArgReader& in) {
  ApproveArgs args;
  args.call_id = TRY(in.string("callId"));
  return args;
}

Result<Answer> approve_tool_call(app::Approvals& approvals, ApproveArgs args) {
  approvals.decide(args.call_id, true);
  return nullptr;
}

Result<RejectArgs> read_reject(const app::ArgReader& in) {
  RejectArgs args;
  args.call_id = TRY(in.string("callId"));
  args.reason = TRY(in.optional_string("reason"));
  return args;
}

Result<Answer> reject_tool_call(app::Approvals& approvals, RejectArgs args) {
  approvals.decide(args.call_id, false);
  return nullptr;
}

}  // namespace agent_loop::commands
