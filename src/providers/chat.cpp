#include "providers/chat.h"

#include <fmt/format.h>

#include "account/service.h"
#include "base/endpoints.h"
#include "base/log.h"
#include "providers/anthropic.h"
#include "providers/errors.h"
#include "providers/lines.h"
#include "providers/model_stream.h"
#include "providers/ollama_client.h"
#include "providers/openai_compat.h"
#include "providers/text.h"
#include "providers/vision.h"

namespace providers {
namespace {

using base::json::Json;
using namespace std::chrono_literals;

bool names_vendor(std::string_view model) { return text::contains(model, "/"); }

}  // namespace

std::string with_screen_description(std::string_view question, std::string_view description) {
  return fmt::format(
      "{}\n\n[SCREEN CONTEXT \u2014 what is currently visible on screen]:\n{}\n[END SCREEN "
      "CONTEXT]",
      question, description);
}

std::string with_selection(std::string_view question, std::string_view selection) {
  return fmt::format("[SELECTED TEXT]:\n{}\n\n{}", selection, question);
}

std::string with_desktop(std::string_view question, std::string_view summary) {
  return fmt::format("{}\n\n[DESKTOP when I summoned you]\n{}[END DESKTOP]", question, summary);
}

std::string system_text(std::string_view base) {
  return fmt::format("{}\n\n{}", base, INSTRUCTION);
}

std::string hosted_system_text(std::string_view system) {
  while (!system.empty() && system.back() == '.') system.remove_suffix(1);
  return fmt::format("{} {}", system, kBrevity);
}

std::string hosted_model(std::string_view model) {
  std::string lowered = text::lower(model);
  if (!names_vendor(model) || text::contains(lowered, "vision-instruct") ||
      text::contains(lowered, "vision-preview"))
    return {};
  return std::string(model);
}

std::string hosted_chat_url(std::string_view base) {
  return std::string(text::without_trailing_slashes(base)) + "/chat/completions";
}

std::string describe_model(const config::AppConfig& settings) {
  if (names_vendor(settings.vision_model)) return settings.vision_model;
  if (names_vendor(settings.default_model)) return settings.default_model;
  return {};
}

Json describe_body(std::string_view image, std::string_view model) {
  Json content = Json::array({
      Json{{"type", "image_url"}, {"image_url", {{"url", jpeg_data_url(image)}}}},
      Json{{"type", "text"}, {"text", kDescribePrompt}},
  });
  Json body{{"max_tokens", 1024},
            {"messages", Json::array({Json{{"role", "user"}, {"content", std::move(content)}}})},
            {"stream", true}};
  if (!model.empty()) body["model"] = model;
  return body;
}

bool has_account_server() { return account::service::api_base().has_value(); }

std::optional<std::string> vision_describe(const config::AppConfig& settings,
                                           std::string_view image, const base::CancelToken* stop) {
  if (settings.provider != "managed") return std::nullopt;
  auto token = account::service::managed_token();
  if (!token || token->empty()) return std::nullopt;
  base::http::Request request;
  request.method = base::http::Method::kPost;
  // The base address is used as it is given.
  request.url = account::service::managed_endpoint() + "/chat/completions";
  request.connect_timeout = 15s;
  request.timeout = 30s;
  request.idle_timeout = silence_limit();
  request.json(base::json::compact(describe_body(image, describe_model(settings)))).bearer(*token);

  std::string description;
  base::http::LineSplitter splitter;
  SurrogateJoiner joiner;
  auto take_line = [&](std::string_view raw) {
    LineEvent event = read_openai_line(text::valid_utf8(raw));
    if (event.kind == LineEvent::Kind::kDone || event.kind == LineEvent::Kind::kError) return false;
    std::string piece = joiner.take(event.text);
    if (description.size() + piece.size() > kLongestAnswer) return false;
    description += piece;
    return true;
  };
  auto outcome = base::http::stream(
      request,
      {.on_head = {},
       .on_data = [&](std::string_view piece) { return splitter.feed(piece, take_line); }},
      stop);
  // The program closing: the question goes no further, so neither does this.
  if (stop && stop->cancelled()) return std::nullopt;
  if (outcome && !outcome->ok()) {
    base::log::line("[vision_describe]", "proxy error: {}", status_text(outcome->status));
    return std::nullopt;
  }
  // A break while reading keeps the text gathered so far; nothing sent at
  // all gives nothing.
  if (!outcome && description.empty()) return std::nullopt;
  description += joiner.finish();
  std::string trimmed(text::trim(description));
  base::log::line("[vision_describe]", "got {} chars", trimmed.size());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Status stream_managed(shell::App& app, Turn turn, std::string_view token, std::string_view base,
                      std::uint64_t history_limit) {
  turn.system = hosted_system_text(turn.system.value_or(""));
  turn.model = hosted_model(turn.model);
  return stream_openai_compat(app, turn, token, hosted_chat_url(base), history_limit);
}

Status stream_chat(shell::App& app, Turn turn, const config::AppConfig& settings) {
  auto [model, images] = resolve_vision(std::move(turn.model), std::move(turn.images),
                                        settings.vision_model, settings.provider);
  turn.model = std::move(model);
  turn.images = std::move(images);
  const std::string& provider = settings.provider;
  bool keyed = provider == "groq" || provider == "openai" || provider == "managed" ||
               provider == "anthropic";
  if (turn.history.empty() && turn.images && !keyed)
    turn.question = std::string(kScreenNote) + turn.question;

  const auto& endpoints = base::endpoints::current();
  const std::uint64_t limit = settings.history_max_entries;
  // A key that cannot go in a header is named, rather than worded as a
  // network failure.
  if (auto unsendable = config::unsendable_key(provider, config::active_api_key(settings))) {
    app.emit("ai-error", *unsendable);
    return fail(*unsendable);
  }
  if (provider == "groq")
    return stream_openai_compat(app, turn, settings.groq_api_key,
                                endpoints.groq + "/openai/v1/chat/completions", limit);
  if (provider == "openai")
    return stream_openai_compat(app, turn, settings.openai_api_key,
                                endpoints.openai + "/v1/chat/completions", limit);
  if (provider == "anthropic")
    return stream_anthropic(app, turn, settings.anthropic_api_key, limit);
  if (provider == "managed") {
    auto token = account::service::managed_token();
    if (!token) {
      app.emit("ai-error", token.error());
      return fail(token.error());
    }
    return stream_managed(app, std::move(turn), *token, account::service::managed_endpoint(),
                          limit);
  }
  return ollama_client::stream_chat(app, turn, limit);
}

}  // namespace providers
