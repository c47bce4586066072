#include "agent_loop/tool_call.h"

#include <thread>
#include <unordered_set>

#include "agent_loop/tool_results.h"
#include "base/log.h"
#include "tools/safety.h"
#include "tools/tools.h"

namespace agent_loop {
namespace {

using base::json::Json;

// How long a tool waits after the overlay went away; nothing for tools
// that leave the overlay alone.
std::optional<std::chrono::milliseconds> hiding_wait(const std::string& tool,
                                                     const CallWaits& waits) {
  if (tool == "take_screenshot") return waits.before_screenshot;
  static constexpr std::string_view kDesktopTools[] = {"focus_window",    "click_at",  "drag_mouse",
                                                       "type_text",       "press_key", "scroll",
                                                       "insert_at_cursor"};
  for (std::string_view name : kDesktopTools)
    if (tool == name) return waits.after_hiding;
  return std::nullopt;
}

// The keys of `args` in the call's order: those `order` names that `args`
// holds, then any others (sorted).
Json ordered_keys(const Json& args, const std::vector<std::string>& order) {
  Json keys = Json::array();
  if (!args.is_object()) return keys;
  // Each key is looked up once, so a call with thousands of arguments is
  // listed in the time it takes to read them.
  std::unordered_set<std::string_view> listed;
  for (const auto& key : order)
    if (args.contains(key) && listed.insert(key).second) keys.push_back(key);
  for (const auto& item : args.items())
    if (listed.insert(item.key()).second) keys.push_back(item.key());
  return keys;
}

// The user's answer, within the wait; a missing answer is a no.
bool ask_user(const CallScope& scope, const std::string& call_id, const std::string& tool,
              const Json& args, const std::vector<std::string>& arg_order,
              const tools::SafetyVerdict& ask) {
  auto waiter = std::make_shared<base::OneShot<bool>>();
  scope.approvals.ask(call_id, waiter);
  scope.emit("approval-required", Json{{"call_id", call_id},
                                       {"tool", tool},
                                       {"args", args},
                                       {"arg_order", ordered_keys(args, arg_order)},
                                       {"description", ask.description},
                                       {"risk_level", ask.risk_level}});
  std::optional<bool> answer = waiter->wait_for(scope.waits.approval);
  scope.approvals.forget(call_id, waiter);
  // A late answer finds the channel closed and changes nothing.
  waiter->close();
  return answer.value_or(false);
}

void refuse(const CallScope& scope, const std::string& call_id, const std::string& tool,
            std::string reason) {
  report_not_run(scope.emit, call_id, tool, std::move(reason));
}

}  // namespace

void report_not_run(const Emit& emit, const std::string& call_id, const std::string& tool,
                    std::string reason) {
  emit("tool-result", Json{{"call_id", call_id},
                           {"name", tool},
                           {"success", false},
                           {"result", Json{{"error", std::move(reason)}}},
                           {"duration_ms", 0}});
}

void show_overlay_no_activate(shell::App& app) {
  if (auto overlay = app.window("overlay")) (void)overlay->show();
}

std::string run_tool_and_record(const CallScope& scope, const std::string& call_id,
                                const std::string& tool, const Json& args,
                                const std::string& approved_by,
                                const std::optional<tools::WriteApproval>& write_target) {
  auto wait = hiding_wait(tool, scope.waits);
  // The overlay comes back where it was and, when it had the keyboard (the
  // user is answering approval cards), with the keyboard again.
  bool had_focus = false;
  if (wait) {
    if (auto overlay = scope.app.window("overlay")) {
      had_focus = overlay->has_focus().value_or(false);
      (void)overlay->hide();
    }
    std::this_thread::sleep_for(*wait);
  }
  tools::Outcome outcome = tools::execute(scope.app, tool, args, write_target);
  if (wait) {
    show_overlay_no_activate(scope.app);
    if (auto overlay = scope.app.window("overlay"); overlay && had_focus) (void)overlay->focus();
  }

  // A tool that ran but says it failed (a command's non-zero exit) is a
  // failure on the page and in the audit log too.
  const bool success = outcome.success && !result_failure(outcome.result);
  history::record_tool_run(scope.audit, history::AuditEntry{.tool = tool,
                                                            .args = args,
                                                            .result = success ? "ok" : "error",
                                                            .duration_ms = outcome.duration_ms,
                                                            .approved_by = approved_by});

  scope.emit("tool-result", Json{{"call_id", call_id},
                                 {"name", tool},
                                 {"success", success},
                                 {"result", outcome.result},
                                 {"duration_ms", outcome.duration_ms}});
  return base::json::compact(outcome.result);
}

std::optional<std::string> execute_tool(const CallScope& scope, const std::string& tool,
                                        const Json& args,
                                        const std::vector<std::string>& arg_order) {
  const std::string call_id = history::new_session_id();
  const config::AppConfig& settings = scope.settings;
  tools::SafetyVerdict verdict = tools::safety::check(
      tool, args,
      tools::safety::PolicyContext{
          .allowed_tool_categories = settings.allowed_tool_categories,
          .read_allowed_roots = settings.read_allowed_roots,
          .question = scope.question,
          .always_ask_before_ui_control = settings.always_ask_before_ui_control});

  switch (verdict.kind) {
    case tools::SafetyVerdict::Kind::kAllow:
      scope.emit("tool-calling",
                 Json{{"call_id", call_id}, {"name", tool}, {"args", args}, {"risk", "safe"}});
      return run_tool_and_record(scope, call_id, tool, args, "auto");
    case tools::SafetyVerdict::Kind::kBlock:
      refuse(scope, call_id, tool, verdict.reason);
      return std::nullopt;
    case tools::SafetyVerdict::Kind::kAsk:
      break;
  }
  if (!ask_user(scope, call_id, tool, args, arg_order, verdict)) {
    refuse(scope, call_id, tool, "Rejected");
    return std::nullopt;
  }
  scope.emit("tool-calling",
             Json{{"call_id", call_id}, {"name", tool}, {"args", args}, {"risk", "review"}});
  return run_tool_and_record(scope, call_id, tool, args, "user", verdict.write_target);
}

}  // namespace agent_loop
