#include "agents/commands.h"

#include <utility>

#include "account/account.h"
#include "agents/launch.h"
#include "agents/manager.h"
#include "agents/screen_context.h"
#include "app/state.h"
#include "base/pool.h"
#include "base/text.h"
#include "config/config.h"
#include "history/history.h"

namespace agents::commands {
namespace {

using manager::Approval;

}  // namespace

const char* const kInstruction =
    "If your answer includes text for me to paste somewhere (a reply, email, message, post, "
    "caption or rewrite), put exactly that text, and nothing else, between a line ```draft and a "
    "line ```. Put the one version you recommend there. Keep introductions, explanations, other "
    "options and suggestions outside it. For code or commands use an ordinary code block. If "
    "there is nothing to paste, use no block.";

AgentUi::AgentUi(shell::App& app, std::shared_ptr<app::Approvals> approvals)
    : app_(app), approvals_(std::move(approvals)) {}

void AgentUi::emit(std::string_view event, const Json& payload) { app_.emit(event, payload); }

manager::PendingAnswer AgentUi::ask(const Approval& approval) {
  // The map holds the channel the page's answer arrives on; the turn gets
  // another, filled by a relay that also applies the time limit, so the turn
  // never has to watch a clock for the user.
  auto from_page = std::make_shared<base::OneShot<bool>>();
  approvals_->ask(approval.call_id, from_page);
  emit("approval-required", base::json::to_sorted(approval.to_json()));
  // A turn that lets its side go unanswered has ended: the question is
  // withdrawn (an answer from the page would reach nobody), the page takes
  // its card down, and the relay stops waiting.
  auto to_turn = std::shared_ptr<base::OneShot<bool>>(
      new base::OneShot<bool>(),
      [app = &app_, approvals = approvals_, call_id = approval.call_id](base::OneShot<bool>* side) {
        delete side;
        if (approvals->decide(call_id, false))
          app->emit("approval-lapsed", Json{{"call_id", call_id}});
      });
  std::weak_ptr<base::OneShot<bool>> turn_side = to_turn;
  auto relay = [approvals = approvals_, call_id = approval.call_id, from_page, turn_side] {
    bool answer = from_page->wait_for(kApprovalWait).value_or(false);
    approvals->forget(call_id, from_page);
    if (auto waiting = turn_side.lock()) waiting->send(answer);
  };
  if (!base::spawn(relay)) to_turn->send(false);
  return to_turn;
}

std::string first_characters(const std::string& text, std::size_t count) {
  std::string_view rest = text;
  std::size_t taken = 0;
  while (!rest.empty() && taken < count) {
    if (!base::text::next_code_point(rest)) rest.remove_prefix(1);  // a stray byte counts as one
    ++taken;
  }
  return text.substr(0, text.size() - rest.size());
}

Result<ExternalQueryArgs> read_external_query(const app::ArgReader& in) {
  ExternalQueryArgs args;
  args.prompt = TRY(in.string("prompt"));
  args.new_session = TRY(in.boolean("newSession"));
  args.new_context = TRY(in.boolean("newContext"));
  args.selected_text = TRY(in.optional_string("selectedText"));
  args.screenshot_b64 = TRY(in.optional_string("screenshotB64"));
  args.window_title = TRY(in.optional_string("windowTitle"));
  args.app_context = TRY(in.optional_value("appContext"));
  args.content_type = TRY(in.optional_string("contentType"));
  return args;
}

Result<DiscardArgs> read_discard(const app::ArgReader& in) {
  DiscardArgs args;
  args.discard = TRY(in.boolean("discard"));
  return args;
}

Result<Answer> cancel_agent(manager::AgentManager& agents, DiscardArgs args) {
  agents.stop(args.discard);
  return nullptr;
}

Result<Answer> external_query(shell::App& app, std::shared_ptr<app::Approvals> approvals,
                              std::shared_ptr<manager::AgentManager> agents, app::Turns& turns,
                              ExternalQueryArgs args) {
  TRY_STATUS(account::require_signed_in());
  // Read as every question reads them: a damaged file holds the question
  // back with its own sentence rather than acting on the built-in record.
  config::AppConfig settings = TRY(config::read_config());
  Result<Kind> kind = agent_kind(settings.agent);
  if (!kind) return fail("No external agent is chosen in Settings.");
  std::filesystem::path folder = TRY(working_folder(settings.agent_folder));
  LaunchSpec spec = TRY(launch_spec(*kind, settings));

  std::string preview = first_characters(args.selected_text.value_or(""), 80);
  std::string context = kInstruction;
  if (auto screen = screen_context(args.window_title, args.app_context, args.selected_text))
    context = *screen + "\n\n" + kInstruction;

  manager::TurnRequest request{
      .folder = folder,
      .message = args.prompt,
      .context = std::move(context),
      .screenshot = std::move(args.screenshot_b64),
      .screen_tools = std::nullopt,
      .new_session = args.new_session,
      .new_context = args.new_context,
  };
  history::SessionEntry entry;
  entry.content_type = args.content_type.value_or("unknown");
  entry.context_preview = std::move(preview);
  entry.query = args.prompt;
  std::uint64_t history_limit = settings.history_max_entries;

  auto ui = std::make_shared<AgentUi>(app, std::move(approvals));
  // The turn holds its ticket to the end, so the exit waits for it.
  app::Turns::Ticket ticket = turns.enter();
  if (!ticket) return fail("Tarvik is closing.");
  TRY_STATUS(base::spawn([ui, agents, spec = std::move(spec), request = std::move(request),
                          entry = std::move(entry), history_limit,
                          ticket = std::move(ticket)]() mutable {
    // Saved while the turn still holds the agent, so the program's exit
    // (which shuts the agent down first) never ends before the save. The
    // audit lines of the tools that ran were written as each one ended.
    agents->run_turn(*ui, std::move(spec), std::move(request),
                     [&](manager::Outcome& outcome, std::optional<std::string> error) {
                       entry.id = history::new_session_id();
                       entry.timestamp = history::now_iso();
                       entry.response = outcome.reply;
                       entry.tool_calls = outcome.audit;
                       history::end_turn(
                           std::move(entry), history_limit,
                           [&](std::string_view event, const Json& payload) {
                             ui->emit(event, payload);
                           },
                           std::move(error));
                     });
    ticket.reset();
  }));
  return nullptr;
}

}  // namespace agents::commands
