#include "providers/ollama_client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "providers/errors.h"
#include "providers/model_stream.h"
#include "providers/text.h"

namespace ollama_client {
namespace {

using base::json::Json;
using base::json::OrderedJson;
using namespace std::chrono_literals;

std::string string_or(const Json& element, const char* key, std::string fallback) {
  if (!element.is_object()) return fallback;
  auto found = element.find(key);
  if (found == element.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

}  // namespace

OrderedJson to_json(const ChatRequest& request) {
  OrderedJson messages = OrderedJson::array();
  for (const auto& message : request.messages) {
    OrderedJson out{{"role", message.role}, {"content", message.content}};
    if (message.images) out["images"] = *message.images;
    messages.push_back(std::move(out));
  }
  return OrderedJson{
      {"model", request.model}, {"messages", std::move(messages)}, {"stream", request.stream}};
}

ChatRequest chat_request(const providers::Turn& turn) {
  ChatRequest request{.model = turn.model, .messages = {}, .stream = true};
  if (turn.system && !turn.system->empty())
    request.messages.push_back({.role = "system", .content = *turn.system, .images = std::nullopt});
  for (const Json& element : turn.history)
    request.messages.push_back({.role = string_or(element, "role", "user"),
                                .content = string_or(element, "content", ""),
                                .images = std::nullopt});
  Message user{.role = "user", .content = turn.question, .images = std::nullopt};
  if (turn.history.empty()) user.images = turn.images;
  request.messages.push_back(std::move(user));
  return request;
}

Status stream_chat(shell::App& app, const providers::Turn& turn, std::uint64_t history_limit,
                   std::string_view url) {
  base::http::Request request;
  request.method = base::http::Method::kPost;
  request.url = std::string(url);
  // A local server answers a connection at once or refuses it; once
  // connected, the model may take its time, within the silence limit every
  // model stream obeys (stream_answer).
  request.connect_timeout = 15s;
  request.json(base::json::compact(to_json(chat_request(turn))));
  return providers::stream_answer(app, request, providers::read_ollama_line,
                                  providers::Target::kLocal, turn, history_limit);
}

Result<std::vector<std::string>> list_models_with_url(std::string_view base) {
  base::http::Request request;
  request.url = std::string(providers::text::without_trailing_slashes(base)) + "/api/tags";
  request.idle_timeout = providers::silence_limit();
  auto response = base::http::fetch(request);
  if (!response) return fail(providers::list_failure(response.error(), providers::Target::kLocal));
  // The status is not looked at: an error reply has no "models" list.
  auto parsed = base::json::parse_bounded(providers::text::valid_utf8(response->body));
  const Json reply = parsed ? std::move(*parsed) : Json();
  auto models = reply.is_object() ? reply.find("models") : reply.end();
  if (!reply.is_object() || models == reply.end() || !models->is_array())
    return fail("error decoding response body: missing field `models`");
  std::vector<std::string> names;
  for (const Json& model : *models) {
    auto name = model.is_object() ? model.find("name") : model.end();
    if (!model.is_object() || name == model.end() || !name->is_string())
      return fail("error decoding response body: missing field `name`");
    names.push_back(name->get<std::string>());
  }
  return names;
}

Status test_model(const std::string& model, std::string_view url) {
  base::http::Request request;
  request.method = base::http::Method::kPost;
  request.url = std::string(url);
  request.connect_timeout = 15s;
  request.timeout = 15s;
  Json body{{"model", model},
            {"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})},
            {"stream", false},
            {"options", {{"num_predict", 3}}}};
  request.json(base::json::compact(body));
  auto response = base::http::fetch(request);
  if (!response) return fail("Cannot connect to Ollama: " + response.error().detail);
  if (response->ok()) return {};
  std::string text = providers::text::valid_utf8(response->body);
  if (auto message = providers::server_message(text)) return fail(providers::shown_body(*message));
  return fail(providers::shown_body(text));
}

}  // namespace ollama_client
