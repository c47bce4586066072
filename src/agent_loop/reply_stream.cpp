#include "agent_loop/reply_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "account/service.h"
#include "agent_loop/stream_chunk.h"
#include "base/http.h"
#include "base/log.h"
#include "providers/errors.h"
#include "providers/model_stream.h"
#include "providers/normalise.h"
#include "providers/request.h"
#include "providers/text.h"

namespace agent_loop {
namespace {

using base::json::Json;
namespace text = providers::text;

constexpr std::string_view kToolOpen = "<tool_call>";
constexpr std::string_view kToolClose = "</tool_call>";

// A chunk may also come as the array [message, done, error, finish_reason].
Json as_chunk_object(const Json& value) {
  if (!value.is_array()) return value;
  if (value.size() != 4) return Json();
  return Json{
      {"message", value[0]}, {"done", value[1]}, {"error", value[2]}, {"finish_reason", value[3]}};
}

// Where to resume looking for `tag` in text that was `before` bytes long
// before the newest chunk.
std::size_t resume_at(std::size_t before, std::string_view tag) {
  return before >= tag.size() ? before - (tag.size() - 1) : 0;
}

}  // namespace

ReplyReader::ReplyReader(std::string provider, Emit emit, std::size_t room)
    : provider_(std::move(provider)), emit_(std::move(emit)), room_(room) {}

bool ReplyReader::take_line(std::string_view raw_line) {
  std::string decoded = text::valid_utf8(raw_line);
  std::string_view line = text::trim(decoded);
  if (line.empty()) return true;
  std::optional<Json> value = providers::normalise_line(line, provider_);
  if (!value) return true;
  return take_chunk(as_chunk_object(*value));
}

ReplyState ReplyReader::take() {
  std::string rest = joiner_.finish();
  if (!rest.empty()) {
    state_.text += rest;
    if (open_tag_ == std::string::npos) {
      state_.something_shown = true;
      emit_("ai-chunk", rest);
      state_.shown = state_.text.size();
    }
  }
  return std::move(state_);
}

bool ReplyReader::adds_past_limit(const ChunkMsg& message) const {
  std::size_t kept =
      state_.text.size() + state_.native_name.size() + state_.native_arguments.size();
  auto add = [&](const Json* piece) {
    if (piece != nullptr && piece->is_string()) kept += piece->get_ref<const std::string&>().size();
  };
  if (message.content) kept += message.content->size();
  if (message.tool_call_delta && message.tool_call_delta->is_object()) {
    const Json& delta = *message.tool_call_delta;
    if (auto function = delta.find("function"); function != delta.end() && function->is_object()) {
      for (const char* key : {"name", "arguments"})
        if (auto piece = function->find(key); piece != function->end()) add(&*piece);
    }
  }
  return kept > room_;
}

bool ReplyReader::take_chunk(const Json& value) {
  auto chunk = read_chunk(value);
  if (!chunk) return true;  // not a chunk: skipped
  if (chunk->error) {
    // A pass-through line (Ollama's) carries the server's own words.
    emit_("ai-error", providers::reported_error(*chunk->error));
    return false;
  }
  if (chunk->message) {
    const ChunkMsg& message = *chunk->message;
    if (adds_past_limit(message)) {
      state_.too_long = true;
      return false;
    }
    if (message.tool_call_delta) {
      state_.native_seen = true;
      const Json& delta = *message.tool_call_delta;
      if (delta.is_object()) {
        auto id = delta.find("id");
        if (id != delta.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
          state_.native_id = id->get<std::string>();
        auto function = delta.find("function");
        if (function != delta.end() && function->is_object()) {
          auto name = function->find("name");
          if (name != function->end() && name->is_string())
            state_.native_name += name->get_ref<const std::string&>();
          auto arguments = function->find("arguments");
          if (arguments != function->end() && arguments->is_string())
            state_.native_arguments += arguments->get_ref<const std::string&>();
        }
      }
    }
    const std::string piece = message.content ? joiner_.take(*message.content) : std::string();
    if (!piece.empty()) {
      const std::size_t before = state_.text.size();
      state_.text += piece;
      // Each search resumes where the last chunk left it (a tag may straddle
      // two chunks), so a long reply costs one pass, not one per chunk.
      if (open_tag_ == std::string::npos)
        open_tag_ = state_.text.find(kToolOpen, resume_at(before, kToolOpen));
      if (open_tag_ != std::string::npos) {
        const std::size_t open = open_tag_;
        if (state_.shown < open) {
          emit_("ai-chunk", state_.text.substr(state_.shown, open - state_.shown));
          state_.something_shown = true;
          state_.shown = open;
        }
        // The tagged call is read once, when its closing tag arrives: the
        // first pair of tags never changes after that. A bare call the
        // reply may still hold is looked for once the reply is complete.
        if (!tag_read_ &&
            state_.text.find(kToolClose, std::max(open + kToolOpen.size(),
                                                  resume_at(before, kToolClose))) !=
                std::string::npos) {
          tag_read_ = true;
          if (auto call = extract_tool_call(state_.text)) {
            state_.text_call = std::move(call);
            return false;
          }
        }
      } else {
        state_.something_shown = true;
        emit_("ai-chunk", piece);
        state_.shown = state_.text.size();
      }
    }
  }
  return !(chunk->done && *chunk->done);
}

Result<StreamEnd> stream_lines(const config::AppConfig& settings, const std::vector<Json>& messages,
                               const std::optional<std::vector<Json>>& tools, bool force_tools,
                               const std::function<bool(std::string_view)>& on_line,
                               const StreamLimits& limits, std::string* detail) {
  const bool hosted = settings.provider == "managed";
  std::string token;
  if (hosted) token = TRY(account::service::managed_token());
  auto request = TRY(providers::build_model_request(settings, messages, tools, force_tools, token));
  request.connect_timeout = limits.connect;
  request.idle_timeout = limits.idle;

  base::http::LineSplitter splitter;
  bool head_seen = false, stopped = false;
  auto outcome = base::http::stream(
      request,
      {.on_head = [&](long, const std::vector<base::http::Header>&) { head_seen = true; },
       .on_data =
           [&](std::string_view piece) {
             return splitter.feed(piece, [&](std::string_view line) {
               if (!on_line(line)) stopped = true;
               return !stopped;
             });
           }},
      limits.stop);
  if (!outcome) {
    const auto& failure = outcome.error();
    if (stopped) return StreamEnd::kFinished;
    if (failure.kind == base::http::Failure::Kind::kCancelled) return StreamEnd::kStopped;
    const auto target = hosted ? providers::Target::kHosted : providers::Target::kProvider;
    const auto kind = providers::failure_of(failure, head_seen);
    if (kind == providers::StreamFailure::kSilent) return StreamEnd::kIdle;
    // Nothing of a reply yet: the request itself failed, worded as the
    // ask pipeline words it.
    if (kind == providers::StreamFailure::kUnreachable)
      return fail(providers::failure_sentence(kind, target, failure.detail));
    if (detail)
      *detail = failure.kind == base::http::Failure::Kind::kAborted
                    ? providers::failure_sentence(providers::StreamFailure::kLineTooLong, target)
                    : providers::failure_sentence(kind, target);
    return StreamEnd::kBroken;
  }
  if (!outcome->ok()) {
    std::string body = text::valid_utf8(outcome->body);
    if (hosted)
      return fail(providers::plain_error(static_cast<std::uint16_t>(outcome->status), body));
    return fail(fmt::format("HTTP {}: {}", providers::status_text(outcome->status),
                            providers::shown_body(body)));
  }
  return StreamEnd::kFinished;
}

Result<ReplyState> request_reply(const config::AppConfig& settings,
                                 const std::vector<Json>& messages,
                                 const std::optional<std::vector<Json>>& tools, bool force_tools,
                                 const Emit& emit, const StreamLimits& limits, std::size_t room) {
  ReplyReader reader(settings.provider, emit, room);
  std::string detail;
  StreamEnd end = TRY(stream_lines(
      settings, messages, tools, force_tools,
      [&](std::string_view line) { return reader.take_line(line); }, limits, &detail));
  ReplyState state = reader.take();
  if (end == StreamEnd::kIdle) {
    base::log::line("[agent]", "stream silent for {} ms; the reply ends there",
                    limits.idle.count());
    emit("ai-error", providers::silence_sentence(limits.idle));
    state.cut_short = true;
  } else if (end == StreamEnd::kBroken) {
    base::log::line("[agent]", "stream read error: {}", detail);
    emit("ai-error", detail);
    state.cut_short = true;
  }
  state.stopped = end == StreamEnd::kStopped;
  return state;
}

}  // namespace agent_loop
