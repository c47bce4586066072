#include "providers/request.h"

#include <fmt/format.h>

#include "account/service.h"
#include "base/endpoints.h"
#include "providers/anthropic.h"
#include "providers/errors.h"
#include "providers/model_stream.h"
#include "providers/openai_compat.h"
#include "providers/text.h"
#include "providers/vision.h"

namespace providers {
namespace {

using base::json::Json;

Json as_array(const std::vector<Json>& messages) { return Json(messages); }

void add_tools(Json& body, const std::optional<std::vector<Json>>& tools, bool force_tools) {
  if (!tools || tools->empty()) return;
  body["tools"] = Json(*tools);
  body["tool_choice"] = force_tools ? "required" : "auto";
}

bool names_vendor(std::string_view model) { return text::contains(model, "/"); }

}  // namespace

std::vector<Json> drop_image_fields(const std::vector<Json>& messages) {
  std::vector<Json> out = messages;
  for (Json& message : out)
    if (message.is_object()) message.erase("images");
  return out;
}

Result<base::http::Request> build_model_request(const config::AppConfig& config,
                                                const std::vector<Json>& messages,
                                                const std::optional<std::vector<Json>>& tools,
                                                bool force_tools, std::string_view token) {
  const auto& endpoints = base::endpoints::current();
  const std::string& provider = config.provider;
  if (auto unsendable = ::config::unsendable_key(provider, ::config::active_api_key(config)))
    return fail(*unsendable);
  base::http::Request request;
  request.method = base::http::Method::kPost;
  Json body;
  if (provider == "groq" || provider == "openai") {
    const std::string& model = pick_model_for_request(messages, config);
    bool vision = provider == "groq" ? is_groq_vision(model) : is_openai_vision(model);
    body = Json{
        {"model", model},
        {"messages", as_array(openai_messages(vision ? messages : drop_image_fields(messages)))},
        {"stream", true}};
    add_tools(body, tools, force_tools);
    request.url = provider == "groq" ? endpoints.groq + "/openai/v1/chat/completions"
                                     : endpoints.openai + "/v1/chat/completions";
    request.json(base::json::compact(body))
        .bearer(provider == "groq" ? config.groq_api_key : config.openai_api_key);
    return request;
  }
  if (provider == "managed") {
    bool images = has_images(messages);
    body = Json{{"messages", as_array(openai_messages(messages))}, {"stream", true}};
    std::string model;
    if (images) {
      if (!config.vision_model.empty() && names_vendor(config.vision_model))
        model = config.vision_model;
      else if (names_vendor(config.default_model))
        model = config.default_model;
      body["max_tokens"] = 1024;
    } else {
      std::string lowered = text::lower(config.default_model);
      if (names_vendor(config.default_model) && !text::contains(lowered, "vision-instruct") &&
          !text::contains(lowered, "vision-preview"))
        model = config.default_model;
      add_tools(body, tools, force_tools);
    }
    if (!model.empty()) body["model"] = model;
    request.url =
        std::string(text::without_trailing_slashes(account::service::managed_endpoint())) +
        "/chat/completions";
    request.json(base::json::compact(body)).bearer(token);
    return request;
  }
  if (provider == "anthropic") {
    auto [system, converted] = split_anthropic_messages(messages);
    body = Json{{"model", pick_model_for_request(messages, config)},
                {"messages", as_array(converted)},
                {"max_tokens", 8192},
                {"stream", true}};
    if (system) body["system"] = *system;
    request.url = anthropic_messages_url();
    request.body = base::json::compact(body);
    add_anthropic_headers(request, config.anthropic_api_key);
    return request;
  }
  const std::string& model = has_images(messages) && !config.vision_model.empty()
                                 ? config.vision_model
                                 : config.default_model;
  body = Json{{"model", model}, {"messages", as_array(messages)}, {"stream", true}};
  request.url = std::string(text::without_trailing_slashes(config.ollama_base_url)) + "/api/chat";
  request.json(base::json::compact(body));
  return request;
}

Status request_response(const config::AppConfig& config, const std::vector<Json>& messages,
                        const std::optional<std::vector<Json>>& tools, bool force_tools,
                        const LineHandler& on_line, const base::CancelToken* cancel,
                        ClientLimits limits) {
  bool hosted = config.provider == "managed";
  std::string token;
  if (hosted) token = TRY(account::service::managed_token());
  auto request = TRY(build_model_request(config, messages, tools, force_tools, token));
  request.connect_timeout = limits.connect_timeout;
  request.idle_timeout = limits.idle_timeout;

  base::http::LineSplitter splitter;
  bool head_seen = false, stopped = false;
  auto outcome = base::http::stream(
      request,
      {.on_head = [&](long, const std::vector<base::http::Header>&) { head_seen = true; },
       .on_data =
           [&](std::string_view piece) {
             bool going = splitter.feed(piece, [&](std::string_view line) {
               if (!on_line(line)) stopped = true;
               return !stopped;
             });
             return going;
           }},
      cancel);
  if (!outcome) {
    const auto& failure = outcome.error();
    if (stopped) return {};
    if (failure.kind == base::http::Failure::Kind::kCancelled) return fail("Stopped.");
    Target target = hosted ? Target::kHosted : Target::kProvider;
    if (head_seen && failure.kind == base::http::Failure::Kind::kAborted)
      return fail(failure_sentence(StreamFailure::kLineTooLong, target));
    return fail(failure_sentence(failure_of(failure, head_seen), target, failure.detail));
  }
  if (!outcome->ok()) {
    std::string body = text::valid_utf8(outcome->body);
    if (hosted) return fail(plain_error(static_cast<std::uint16_t>(outcome->status), body));
    return fail(fmt::format("HTTP {}: {}", status_text(outcome->status), shown_body(body)));
  }
  // A last line without its line feed is still a line of the reply here:
  // the agent loop decides what it means.
  splitter.finish([&](std::string_view line) { return on_line(line); });
  return {};
}

}  // namespace providers
