#include "providers/anthropic.h"

#include "base/endpoints.h"

namespace providers {
namespace {

using base::json::Json;

Json member_or_null(const Json& element, const char* key) {
  if (!element.is_object()) return nullptr;
  auto found = element.find(key);
  return found == element.end() ? Json() : *found;
}

Json text_block(Json text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }
Json image_block(Json data) {
  return Json{
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", std::move(data)}}}};
}

}  // namespace

std::string anthropic_messages_url() {
  return base::endpoints::current().anthropic + "/v1/messages";
}

void add_anthropic_headers(base::http::Request& request, std::string_view key) {
  request.header("x-api-key", std::string(key));
  request.header("anthropic-version", std::string(kAnthropicVersion));
  request.header("content-type", "application/json");
}

Json anthropic_chat_body(const Turn& turn) {
  Json messages = Json::array();
  for (const Json& element : turn.history)
    messages.push_back(Json{{"role", member_or_null(element, "role")},
                            {"content", member_or_null(element, "content")}});
  Json blocks = Json::array();
  if (turn.history.empty() && turn.images)
    for (const auto& image : *turn.images) blocks.push_back(image_block(image));
  blocks.push_back(text_block(turn.question));
  messages.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
  Json body{{"model", turn.model},
            {"messages", std::move(messages)},
            {"max_tokens", 8192},
            {"stream", true}};
  if (turn.system && !turn.system->empty()) body["system"] = *turn.system;
  return body;
}

std::pair<std::optional<std::string>, std::vector<Json>> split_anthropic_messages(
    const std::vector<Json>& messages) {
  std::optional<std::string> system;
  std::vector<Json> out;
  for (const Json& message : messages) {
    Json role = member_or_null(message, "role");
    if (role.is_string() && role.get_ref<const std::string&>() == "system") {
      Json content = member_or_null(message, "content");
      if (content.is_string()) {
        if (system) *system += "\n\n";
        system = system.value_or("") + content.get<std::string>();
      }
      continue;
    }
    Json blocks = Json::array();
    if (Json images = member_or_null(message, "images"); images.is_array())
      for (const Json& image : images) blocks.push_back(image_block(image));
    blocks.push_back(text_block(member_or_null(message, "content")));
    out.push_back(
        Json{{"role", role.is_string() ? role : Json("user")}, {"content", std::move(blocks)}});
  }
  return {std::move(system), std::move(out)};
}

Status stream_anthropic(shell::App& app, const Turn& turn, std::string_view key,
                        std::uint64_t history_limit) {
  using namespace std::chrono_literals;
  base::http::Request request;
  request.method = base::http::Method::kPost;
  request.url = anthropic_messages_url();
  request.connect_timeout = 15s;
  request.body = base::json::compact(anthropic_chat_body(turn));
  add_anthropic_headers(request, key);
  return stream_answer(app, request, read_anthropic_line, Target::kProvider, turn, history_limit);
}

}  // namespace providers
