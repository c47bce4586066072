#include "agent_loop/turn.h"

#include <fmt/format.h>

#include <map>
#include <thread>

#include "agent_loop/catalogue.h"
#include "agent_loop/tool_results.h"
#include "app/state.h"
#include "base/log.h"
#include "history/history.h"
#include "providers/model_stream.h"
#include "providers/text.h"

namespace agent_loop {
namespace {

using base::json::Json;

constexpr std::string_view kToolsRefused[] = {
    "tool use",         "endpoints found", "Tool use is not supported", "does not support tools",
    "function calling", "No endpoints"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool refuses_tools(std::string_view error) {
  for (std::string_view marker : kToolsRefused)
    if (contains(error, marker)) return true;
  return false;
}

bool rate_limited(std::string_view error) {
  return contains(error, "429") || contains(error, "Rate limit") || contains(error, "rate limit");
}

bool has_images(const Json& message) {
  if (!message.is_object()) return false;
  auto images = message.find("images");
  return images != message.end() && images->is_array() && !images->empty();
}

// After a request, no message keeps its images or its screen-context block.
void clean_messages(std::vector<Json>& messages) {
  for (Json& message : messages) {
    if (!message.is_object()) continue;
    message.erase("images");
    auto content = message.find("content");
    if (message.value("role", Json()) == "user" && content != message.end() &&
        content->is_string() &&
        contains(content->get_ref<const std::string&>(), "[SCREEN CONTEXT]"))
      *content = strip_screen_context_block(content->get_ref<const std::string&>());
  }
}

std::string without_tags(std::string text) {
  for (std::string_view tag : {std::string_view("<tool_call>"), std::string_view("</tool_call>")})
    for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at))
      text.erase(at, tag.size());
  return text;
}

// What ends the turn, if anything: the response stays empty unless set.
struct Turn {
  shell::App& app;
  TurnInputs inputs;
  std::shared_ptr<app::Approvals> approvals;
  const TurnWaits& waits;
  Emit emit;
  Conversation conversation;
  std::vector<history::AuditEntry> audit;
  // The calls made so far (tool and arguments), each with why it failed,
  // or nothing when it succeeded.
  std::map<std::string, std::optional<std::string>> executed;
  std::uint64_t iterations = 0;
  std::string response;
  // What the model sent this turn so far (every reply's text and native
  // call), all of which the conversation may keep: one bound for the turn.
  std::size_t model_bytes = 0;

  // The reply text the page has not seen yet (what followed a start tag
  // that led to no call), without the tags.
  void show_unshown_text(const ReplyState& reply) {
    if (reply.shown >= reply.text.size()) return;
    std::string rest = without_tags(reply.text.substr(reply.shown));
    std::string_view trimmed = providers::text::trim(rest);
    if (!trimmed.empty()) emit("ai-chunk", std::string(trimmed));
  }

  Result<ReplyState> request(bool with_tools, bool force) {
    std::optional<std::vector<Json>> tools;
    if (with_tools) tools = conversation.tools;
    return request_reply(inputs.settings, conversation.messages, tools, force, emit, waits.stream,
                         kLongestReply - std::min(model_bytes, kLongestReply));
  }

  // Ends the turn the program's exit cut short, after `shown`.
  bool cut_short(std::string shown) {
    const std::string sentence(app::kCutShortAtExit);
    emit("ai-error", sentence);
    response = shown.empty() ? sentence : shown + "\n\n" + sentence;
    return false;
  }

  // One round; false when the turn is over.
  bool iterate() {
    if (waits.stream.stop && waits.stream.stop->cancelled()) return cut_short({});
    const std::uint64_t limit = inputs.settings.max_tool_iterations;
    if (iterations >= limit) {
      emit("ai-error", std::string("Max tool iterations reached"));
      return false;
    }
    ++iterations;

    bool with_tools = conversation.function_calling && !conversation.tools.empty();
    bool any_images = false;
    for (const Json& message : conversation.messages)
      any_images = any_images || has_images(message);
    bool force = with_tools && executed.empty() && !any_images && !conversation.vision_described;

    Result<ReplyState> reply = request(with_tools, force);
    if (!reply) {
      std::string error = reply.error();
      if (conversation.function_calling && refuses_tools(error)) {
        conversation.function_calling = false;
        if (!conversation.messages.empty() &&
            conversation.messages.front().value("role", Json()) == "system")
          conversation.messages.front() =
              Json{{"role", "system"},
                   {"content", tools_system_prompt(inputs.settings.system_prompt,
                                                   inputs.settings.allowed_tool_categories)}};
        reply = request(false, false);
        if (!reply) {
          emit("ai-error", reply.error());
          return false;
        }
      } else if (rate_limited(error)) {
        base::log::line("[agent]", "429 rate-limit; retrying in 3 s");
        std::this_thread::sleep_for(waits.rate_limit_pause);
        reply = request(with_tools, force);
        if (!reply) {
          emit("ai-error",
               fmt::format("Rate limit \u2014 please wait a moment: {}", reply.error()));
          return false;
        }
      } else {
        emit("ai-error", error);
        return false;
      }
    }

    // The program closing: what the user was shown is kept, saying so, and
    // no call of the cut reply runs.
    if (reply->stopped) return cut_short(std::move(reply->text));

    clean_messages(conversation.messages);
    model_bytes +=
        reply->text.size() + reply->native_name.size() + reply->native_arguments.size();

    // A reply stopped at its size limit ends the turn with what it said: a
    // call it may have been writing is cut, and runs in no form.
    if (reply->too_long) {
      show_unshown_text(*reply);
      emit("ai-error", std::string(kReplyTooLong));
      response = std::move(reply->text);
      return false;
    }

    std::optional<ToolCallParsed> call = std::move(reply->text_call);
    if (!call && reply->native_seen && !reply->native_name.empty())
      call = native_call(reply->native_name, reply->native_arguments,
                         reply->native_id.empty() ? history::new_session_id() : reply->native_id);
    if (!call) call = extract_bare_json_tool_call(reply->text);

    if (!call) {
      show_unshown_text(*reply);
      // A reply whose lines held nothing readable is said, not taken for
      // an empty answer.
      if (providers::text::trim(reply->text).empty() && !reply->native_seen && !reply->cut_short)
        emit("ai-error", providers::failure_sentence(providers::StreamFailure::kUnreadable,
                                                     providers::Target::kProvider));
      response = std::move(reply->text);
      return false;
    }

    if (reply->something_shown) emit("agent-clear-preamble", nullptr);
    // Arguments that could not be read run no tool and raise no card: the
    // model hears why, in either protocol.
    if (call->unreadable) {
      report_not_run(emit, history::new_session_id(), call->tool,
                     fmt::format("The arguments could not be read: {}.", *call->unreadable));
      record_unreadable(*call, conversation.messages);
      return true;
    }
    std::string key = fmt::format("{}::{}", call->tool, arguments_text(call->args));
    if (auto earlier = executed.find(key); earlier != executed.end()) {
      record_duplicate(*call, earlier->second, conversation.messages);
      return true;
    }
    record_call(*call, conversation.messages);
    CallScope scope{.app = app,
                    .emit = emit,
                    .settings = inputs.settings,
                    .approvals = *approvals,
                    .question = conversation.question,
                    .audit = audit,
                    .waits = waits.call};
    std::optional<std::string> result = execute_tool(scope, call->tool, call->args, call->arg_order);
    executed.emplace(std::move(key), failure_reason(result));
    bool last = iterations >= (limit > 0 ? limit - 1 : 0);
    record_outcome(*call, result, last, conversation.messages);
    return true;
  }

  // The entry is saved before "ai-done" goes out, so whoever reads the
  // history on that event (the page, or a process about to quit) finds it.
  void finish() {
    history::SessionEntry entry{
        .id = conversation.turn_id,
        .timestamp = history::now_iso(),
        .content_type = inputs.content_type,
        .context_preview = inputs.selected_text
                               ? providers::text::first_characters(
                                     providers::text::valid_utf8(*inputs.selected_text), 80)
                               : std::string(),
        .query = inputs.history_query,
        .response = response,
        .tool_calls = audit,
    };
    history::end_turn(std::move(entry), inputs.settings.history_max_entries, emit);
  }
};

}  // namespace

void run(shell::App& app, TurnInputs inputs, std::shared_ptr<app::Approvals> approvals,
         const TurnWaits& waits) {
  Emit emit = [&app](std::string_view event, const Json& payload) { app.emit(event, payload); };
  Turn turn{.app = app,
            .inputs = std::move(inputs),
            .approvals = std::move(approvals),
            .waits = waits,
            .emit = emit,
            .conversation = {},
            .audit = {},
            .executed = {},
            .iterations = 0,
            .response = {}};
  try {
    turn.conversation = set_up(turn.inputs, turn.emit, waits.stream);
    while (turn.iterate()) {
    }
  } catch (const std::exception& failure) {
    // Whatever went wrong inside, the page still gets its end and the
    // history its entry.
    base::log::line("[agent]", "the turn failed: {}", failure.what());
    emit("ai-error", std::string("Something went wrong. Try again."));
  }
  turn.finish();
}

}  // namespace agent_loop
