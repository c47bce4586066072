// One outside-agent turn as the user sees it: the agent's session updates
// become reply text, tool activity events and audit entries; its permission
// requests become readable questions whose answers pick one of the options
// the agent offered. Everything here runs on the turn's own task.
#include "agents/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <set>
#include <vector>

#include "history/history.h"

namespace agents::manager {
namespace {

const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const Json& object, const char* key) {
  const Json* value = find(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The name a tool call is shown under: its title, else its kind.
std::string display_name(const Json& call) {
  if (auto title = text_at(call, "title")) return *title;
  if (auto kind = text_at(call, "kind")) return *kind;
  return "use a tool";
}

bool names_own_tool(const ScreenTools& tools, const std::string& name) {
  std::string prefix = "mcp__" + tools.server + "__";
  if (name.rfind(prefix, 0) != 0) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  for (const auto& tool : tools.tools)
    if (rest == tool) return true;
  return false;
}

bool discarded(const Run& run) { return run.turn->is_discarded(); }

// What the turn would keep, its reply and its tool reports, with `more`
// bytes added, is past `kLongestReply`.
bool keeps_too_much(const Run& run, std::size_t more) {
  return run.outcome.reply.size() + run.tool_bytes + more > kLongestReply;
}

// What one member of a tool call's record counts for.
std::size_t member_size(const std::string& key, const Json& value) {
  return key.size() + base::json::compact_size(value);
}

// One "tool_call" or "tool_call_update": announce the call when it is new,
// report its end once.
void report_tool(Run& run, const Json& update);

// The members of a tool call's record still read once the call has ended:
// its name and what it was given. Its output (the text, diffs or images of
// "content", "rawOutput") is no longer needed, so a long turn of tools that
// return screenshots or files does not keep them all.
constexpr std::string_view kKeptOnceEnded[] = {"toolCallId", "title", "kind", "status", "rawInput"};

// Drops the output of an ended call from its record, and from the count.
void forget_output(Run& run, const std::string& id) {
  auto found = run.open_tools.find(id);
  if (found == run.open_tools.end() || !found->second.is_object()) return;
  Json& record = found->second;
  for (auto member = record.begin(); member != record.end();) {
    if (std::find(std::begin(kKeptOnceEnded), std::end(kKeptOnceEnded), member.key()) !=
        std::end(kKeptOnceEnded)) {
      ++member;
      continue;
    }
    note_released(run, member_size(member.key(), *member));
    member = record.erase(member);
  }
}

}  // namespace

Json cancelled() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

void note_kept(Run& run, std::size_t bytes) {
  run.tool_bytes += bytes;
  if (keeps_too_much(run, 0)) run.reply_full = true;
}

void note_released(Run& run, std::size_t bytes) {
  run.tool_bytes -= std::min(run.tool_bytes, bytes);
}

bool owns(const ScreenTools& tools, const Json& tool_call) {
  const Json* meta = find(tool_call, "_meta");
  const Json* claude = meta != nullptr ? find(*meta, "claudeCode") : nullptr;
  if (claude != nullptr && claude->is_object()) {
    const Json* server_entry = find(*claude, "mcpServer");
    auto server_name = server_entry != nullptr ? text_at(*server_entry, "name") : std::nullopt;
    auto tool_name = text_at(*claude, "toolName");
    return server_name == tools.server && tool_name && names_own_tool(tools, *tool_name);
  }
  auto name = text_at(tool_call, "name");
  return name && names_own_tool(tools, *name);
}

void say(Run& run, std::string_view text) {
  std::string piece = run.new_paragraph && !run.outcome.reply.empty() ? "\n\n" + std::string(text)
                                                                      : std::string(text);
  if (run.reply_full || keeps_too_much(run, piece.size())) {
    run.reply_full = true;
    return;
  }
  run.new_paragraph = false;
  run.outcome.reply += piece;
  if (!discarded(run)) run.ui.emit("ai-chunk", Json(piece));
}

acp::Expected<void> update(Run& run, const Json& update) {
  auto kind = text_at(update, "sessionUpdate");
  if (!kind) return {};
  if (*kind == "agent_message_chunk") {
    const Json* content = find(update, "content");
    if (content != nullptr)
      if (auto text = text_at(*content, "text")) say(run, *text);
  } else if (*kind == "current_mode_update") {
    return still_asks_first(run.spec, text_at(update, "currentModeId").value_or(""));
  } else if (*kind == "tool_call" || *kind == "tool_call_update") {
    report_tool(run, update);
  }
  return {};
}

namespace {
void report_tool(Run& run, const Json& update) {
  const Json* merged = merge_tool(run, update);
  if (merged == nullptr) return;
  const Json& call = *merged;
  const std::string id = *text_at(update, "toolCallId");
  if (!run.started.contains(id)) {
    run.started[id] = std::chrono::steady_clock::now();
    run.new_paragraph = true;
    if (!discarded(run)) {
      const Json* input = find(call, "rawInput");
      run.ui.emit("tool-calling",
                  Json{{"call_id", id},
                       {"name", display_name(call)},
                       {"args", input != nullptr && input->is_object() ? *input : Json::object()},
                       {"risk", "review"}});
    }
  }
  auto status = text_at(call, "status");
  if (status != "completed" && status != "failed") return;
  if (!run.finished.insert(id).second) {
    forget_output(run, id);
    return;
  }
  auto elapsed = std::chrono::steady_clock::now() - run.started[id];
  auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  bool success = status == "completed";
  std::string name = display_name(call);
  if (!discarded(run))
    run.ui.emit("tool-result", Json{{"call_id", id},
                                    {"name", name},
                                    {"success", success},
                                    {"result", nullptr},
                                    {"duration_ms", duration_ms}});
  const Json* input = find(call, "rawInput");
  if (input != nullptr) note_kept(run, base::json::compact_size(*input));
  // Written now, once per call: the tool has acted, whatever becomes of the
  // turn (a crash, a stop, a discarded question).
  history::record_tool_run(run.outcome.audit,
                           history::AuditEntry{
                               .tool = name,
                               .args = input != nullptr ? *input : Json(nullptr),
                               .result = *status,
                               .duration_ms = duration_ms,
                               .approved_by = run.approved.contains(id) ? "user" : "agent",
                           });
  forget_output(run, id);
}

}  // namespace

const Json* merge_tool(Run& run, const Json& tool_call) {
  auto id = text_at(tool_call, "toolCallId");
  if (!id) return nullptr;
  auto [slot, added] = run.open_tools.try_emplace(*id, Json::object());
  Json& entry = slot->second;
  // Each member is measured when it comes and once more when a later report
  // replaces it, so the count costs no more than reading the reports.
  std::size_t kept = added ? kToolRecordCost : 0;
  for (const auto& [key, value] : tool_call.items()) {
    if (value.is_null()) continue;
    if (auto old = entry.find(key); old != entry.end())
      run.tool_bytes -= std::min(run.tool_bytes, member_size(key, *old));
    kept += member_size(key, value);
    entry[key] = value;
  }
  note_kept(run, kept);
  return &entry;
}

void close_open_tools(Run& run) {
  for (const auto& [id, at] : run.started) {
    if (run.finished.contains(id)) continue;
    if (discarded(run)) continue;
    run.ui.emit("tool-result", Json{{"call_id", id},
                                    {"name", display_name(run.open_tools[id])},
                                    {"success", false},
                                    {"result", nullptr},
                                    {"duration_ms", 0}});
  }
}

void finish(Run& run, std::string_view stop_reason) {
  const char* line = nullptr;
  if (stop_reason == "refusal")
    line = "The agent declined this request.";
  else if (stop_reason == "cancelled")
    line = "Stopped.";
  else if (stop_reason == "max_tokens")
    line = "The reply was cut off at the model's length limit.";
  else if (stop_reason == "max_turn_requests")
    line = "The agent reached its step limit.";
  if (line == nullptr) return;
  run.new_paragraph = true;
  say(run, line);
}

Approval approval(Run& run, const Json& tool_call) {
  const Json* merged = merge_tool(run, tool_call);
  const Json& call = merged != nullptr ? *merged : tool_call;

  Json args = Json::object();
  if (const Json* input = find(call, "rawInput"); input != nullptr && !input->is_null())
    args = input->is_object() ? *input : Json{{"input", *input}};

  struct Diff {
    std::string path, old_text, new_text;
  };
  std::vector<Diff> diffs;
  if (const Json* content = find(call, "content"); content != nullptr && content->is_array()) {
    for (const Json& item : *content) {
      if (text_at(item, "type") == "diff") {
        diffs.push_back(Diff{text_at(item, "path").value_or("a file"),
                             text_at(item, "oldText").value_or("(new file)"),
                             text_at(item, "newText").value_or("")});
      } else if (const Json* inner = find(item, "content"); inner != nullptr) {
        if (auto text = text_at(*inner, "text")) args["details"] = *text;
      }
    }
  }
  if (!diffs.empty()) {
    for (auto it = args.begin(); it != args.end();) {
      bool shown_in_diff = false;
      if (it->is_string())
        for (const Diff& diff : diffs)
          if (*it == diff.old_text || *it == diff.new_text) shown_in_diff = true;
      it = shown_in_diff ? args.erase(it) : std::next(it);
    }
  }
  std::set<std::string> shown;
  for (const auto& [key, value] : args.items())
    if (value.is_string()) shown.insert(value.get<std::string>());
  for (const Diff& diff : diffs) shown.insert(diff.path);
  for (const Diff& diff : diffs)
    args["change to " + diff.path] = "\nBEFORE:\n" + diff.old_text + "\nAFTER:\n" + diff.new_text;

  if (const Json* locations = find(call, "locations");
      locations != nullptr && locations->is_array()) {
    std::vector<std::string> paths;
    for (const Json& location : *locations)
      if (auto path = text_at(location, "path")) paths.push_back(*path);
    bool any_unshown = false;
    for (const auto& path : paths)
      if (!shown.contains(path)) any_unshown = true;
    if (!paths.empty() && any_unshown) {
      std::string joined;
      for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? "\n" : "") + paths[i];
      args["files"] = joined;
    }
  }

  auto kind = text_at(call, "kind");
  return Approval{
      .call_id = history::new_session_id(),
      .tool = kind.value_or("other"),
      .args = std::move(args),
      .description = run.spec.name + " wants to: " + display_name(call),
      .risk_level = kind == "delete" || kind == "execute" ? "high" : "medium",
  };
}

Json decide(Run& run, const Json& params, bool allow) {
  const char* wanted = allow ? "allow_once" : "reject_once";
  const Json* options = find(params, "options");
  if (options == nullptr || !options->is_array()) return cancelled();
  for (const Json& option : *options) {
    if (text_at(option, "kind") != wanted) continue;
    auto option_id = text_at(option, "optionId");
    if (!option_id) return cancelled();
    if (allow) {
      const Json* call = find(params, "toolCall");
      if (call != nullptr)
        if (auto id = text_at(*call, "toolCallId")) run.approved.insert(*id);
    }
    return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", *option_id}}}};
  }
  return cancelled();
}

}  // namespace agents::manager

namespace agents::manager {
namespace {

// How often a question waiting for the user is looked at while the turn
// waits for the agent.
constexpr std::chrono::milliseconds kAnswerPoll{40};

bool is_prompt_answer(const Json& message, std::uint64_t prompt_id) {
  const Json* id = find(message, "id");
  if (id == nullptr) return false;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>() == prompt_id;
  if (id->is_number_integer())
    return id->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(id->get<std::int64_t>()) == prompt_id;
  return false;
}

Json request_id(const Json& message) {
  const Json* id = find(message, "id");
  return id != nullptr ? *id : Json(nullptr);
}

const Json& params_of(const Json& message) {
  static const Json kNone = Json::object();
  const Json* params = find(message, "params");
  return params != nullptr ? *params : kNone;
}

const Json& tool_call_of(const Json& params) {
  static const Json kNone;
  const Json* call = find(params, "toolCall");
  return call != nullptr ? *call : kNone;
}

}  // namespace

acp::Expected<void> prompt(Run& run, Live& live, const TurnRequest& request, bool fresh) {
  using Clock = std::chrono::steady_clock;
  if (!live.session_id) return acp::failed(acp::Failure::text("it has no session"));
  const std::string session_id = *live.session_id;
  acp::Connection& connection = live.connection;

  Json blocks = Json::array({Json{{"type", "text"}, {"text", request.message}}});
  if (fresh || request.new_context) {
    if (request.context) blocks.push_back(Json{{"type", "text"}, {"text", *request.context}});
    if (request.screenshot && live.accepts_images)
      blocks.push_back(
          Json{{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", *request.screenshot}});
  }
  auto prompt_id =
      connection.request("session/prompt", Json{{"sessionId", session_id}, {"prompt", blocks}});
  if (!prompt_id) return acp::failed(std::move(prompt_id.error()));

  std::deque<Json> queued;
  struct Waiting {
    Json message;
    PendingAnswer answer;
    std::string question;
  };
  std::optional<Waiting> waiting;
  std::optional<Clock::time_point> deadline;
  const std::stop_token cancel = run.turn->cancel.token();

  acp::Expected<void> served = [&]() -> acp::Expected<void> {
    while (true) {
      // Put the next queued permission request to the user, or decline the
      // ones that can no longer be asked.
      while (!waiting && !queued.empty()) {
        Json message = std::move(queued.front());
        queued.pop_front();
        note_released(run, base::json::compact_size(message));
        if (deadline || run.turn->is_discarded()) {
          if (auto sent = connection.reply(request_id(message), cancelled()); !sent)
            return acp::failed(std::move(sent.error()));
          continue;
        }
        Approval question = approval(run, tool_call_of(params_of(message)));
        if (run.reply_full) return acp::failed(acp::Failure::text(std::string(kReplyTooLong)));
        PendingAnswer answer = run.ui.ask(question);
        waiting = Waiting{std::move(message), std::move(answer), std::move(question.description)};
      }

      // The user's answer.
      if (waiting) {
        std::optional<bool> answer =
            waiting->answer ? waiting->answer->wait_for(std::chrono::milliseconds(0)) : false;
        if (answer) {
          Json message = std::move(waiting->message);
          waiting.reset();
          Json result = decide(run, params_of(message), *answer);
          if (auto sent = connection.reply(request_id(message), std::move(result)); !sent)
            return acp::failed(std::move(sent.error()));
          continue;
        }
      }

      // The turn's stop: ask the agent to end its turn, and give it a while.
      if (!deadline && cancel.stop_requested()) {
        deadline = Clock::now() + kStopDeadline;
        if (auto sent = connection.notify("session/cancel", Json{{"sessionId", session_id}}); !sent)
          return acp::failed(std::move(sent.error()));
        if (waiting) {
          Json message = std::move(waiting->message);
          waiting.reset();
          if (auto sent = connection.reply(request_id(message), cancelled()); !sent)
            return acp::failed(std::move(sent.error()));
        }
        continue;
      }
      if (deadline && Clock::now() >= *deadline)
        return acp::failed(acp::Failure::text("it did not stop when asked, so it was closed"));

      // The agent's next message.
      Clock::time_point until = Clock::now() + std::chrono::hours(1);
      if (waiting) until = Clock::now() + kAnswerPoll;
      if (deadline) until = std::min(until, *deadline);
      acp::Incoming incoming = connection.next(until, deadline ? std::stop_token{} : cancel);
      if (incoming.kind == acp::Incoming::Kind::kEnded) return acp::failed(connection.stopped());
      if (incoming.kind == acp::Incoming::Kind::kWaiting) continue;
      const Json& message = incoming.message;

      auto method = text_at(message, "method");
      if (!method) {
        if (!is_prompt_answer(message, *prompt_id)) continue;
        if (const Json* error = find(message, "error"); error != nullptr)
          return acp::failed(acp::Failure::rpc(acp::RpcError::from_value(*error)));
        close_open_tools(run);
        const Json* result = find(message, "result");
        auto reason = result != nullptr ? text_at(*result, "stopReason") : std::nullopt;
        finish(run, reason.value_or("end_turn"));
        return {};
      }
      const Json& params = params_of(message);
      if (*method == "session/update" && text_at(params, "sessionId") == session_id) {
        const Json* change = find(params, "update");
        if (auto handled = update(run, change != nullptr ? *change : Json()); !handled)
          return acp::failed(std::move(handled.error()));
        if (run.reply_full) return acp::failed(acp::Failure::text(std::string(kReplyTooLong)));
        continue;
      }
      if (*method == "session/request_permission") {
        if (request.screen_tools && owns(*request.screen_tools, tool_call_of(params)) &&
            !deadline && !run.turn->is_discarded()) {
          if (auto sent = connection.reply(request_id(message), decide(run, params, true)); !sent)
            return acp::failed(std::move(sent.error()));
        } else {
          // Held until the user has answered the ones before it: counted
          // with what the turn keeps.
          note_kept(run, base::json::compact_size(message));
          if (run.reply_full) return acp::failed(acp::Failure::text(std::string(kReplyTooLong)));
          queued.push_back(message);
        }
        continue;
      }
      if (Json id = request_id(message); !id.is_null()) {
        if (auto sent = connection.refuse(id); !sent) return acp::failed(std::move(sent.error()));
      }
    }
  }();

  // A question still open when the turn ends (the agent answered the prompt
  // or failed without waiting for it) can no longer reach the agent: it is
  // let go, which takes it down, and the reply says it lapsed.
  if (waiting) {
    std::string question = std::move(waiting->question);
    waiting.reset();
    run.new_paragraph = true;
    say(run, fmt::format("_The question “{}” lapsed: the turn ended before you answered it._",
                         question));
  }
  return served;
}

}  // namespace agents::manager
