// One tool call of an agent turn, from the safety verdict to the result:
// blocked, allowed, or asked about (the page answers through the pending
// approval map, within a limited wait); a call that runs has the overlay
// taken out of the way while a desktop tool acts, is written to the audit
// log and the turn's audit list, and the page hears of every step through
// "approval-required", "tool-calling" and "tool-result". Runs on the turn's
// task; the waits suspend only that task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent_loop/reply_stream.h"
#include "app/state.h"
#include "base/json.h"
#include "config/config.h"
#include "history/history.h"
#include "shell/app.h"
#include "tools/tools.h"

namespace agent_loop {

// The waits of a call; tests shorten them.
struct CallWaits {
  std::chrono::milliseconds approval = std::chrono::seconds(30);  // for the user's answer
  std::chrono::milliseconds after_hiding =
      std::chrono::milliseconds(500);  // desktop tools, once the overlay is hidden
  std::chrono::milliseconds before_screenshot = std::chrono::milliseconds(150);
};

// What a call needs of its turn.
struct CallScope {
  shell::App& app;
  const Emit& emit;
  const config::AppConfig& settings;
  app::Approvals& approvals;
  const std::string& question;  // the cleaned question of the turn
  std::vector<history::AuditEntry>& audit;
  CallWaits waits;
};

// Judges and, when allowed or approved, runs the tool. Answers the tool's
// result as compact JSON text, or nothing when it was blocked or not approved.
// `arg_order` is the order the call gave its arguments in; the approval
// request carries it as "arg_order", so the page lists them that way.
std::optional<std::string> execute_tool(const CallScope& scope, const std::string& tool,
                                        const base::json::Json& args,
                                        const std::vector<std::string>& arg_order = {});

// Runs an admitted call and records it; answers its result as compact JSON.
// `write_target` is the file an approved write was asked about.
std::string run_tool_and_record(const CallScope& scope, const std::string& call_id,
                                const std::string& tool, const base::json::Json& args,
                                const std::string& approved_by,
                                const std::optional<tools::WriteApproval>& write_target = std::nullopt);

// Tells the page that a call ended without running (blocked, refused, or
// arguments that could not be read): its "tool-result", failed, with
// `reason` as the error.
void report_not_run(const Emit& emit, const std::string& call_id, const std::string& tool,
                    std::string reason);

// Makes the overlay visible again where it was, without focusing it.
void show_overlay_no_activate(shell::App& app);

}  // namespace agent_loop
