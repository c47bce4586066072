#include "providers/openai_compat.h"

#include "account/service.h"
#include "providers/text.h"

namespace providers {
namespace {

using base::json::Json;

Json image_part(std::string_view base64) {
  return Json{{"type", "image_url"}, {"image_url", {{"url", jpeg_data_url(base64)}}}};
}

Json member_or_null(const Json& element, const char* key) {
  if (!element.is_object()) return nullptr;
  auto found = element.find(key);
  return found == element.end() ? Json() : *found;
}

}  // namespace

std::string jpeg_data_url(std::string_view base64) {
  std::string url = "data:image/jpeg;base64,";
  url.append(base64);
  return url;
}

Json openai_chat_body(const Turn& turn) {
  Json messages = Json::array();
  if (turn.system && !turn.system->empty())
    messages.push_back(Json{{"role", "system"}, {"content", *turn.system}});
  for (const Json& element : turn.history)
    messages.push_back(Json{{"role", member_or_null(element, "role")},
                            {"content", member_or_null(element, "content")}});
  Json content = turn.question;
  if (turn.history.empty() && turn.images && !turn.images->empty()) {
    content = Json::array();
    for (const auto& image : *turn.images) content.push_back(image_part(image));
    content.push_back(Json{{"type", "text"}, {"text", turn.question}});
  }
  messages.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
  Json body{{"messages", std::move(messages)}, {"stream", true}};
  if (!turn.model.empty()) body["model"] = turn.model;
  return body;
}

std::vector<Json> openai_messages(const std::vector<Json>& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const Json& message : messages) {
    Json role = "user";
    if (Json given = member_or_null(message, "role"); given.is_string()) role = given;
    bool has_tool_calls = message.is_object() && message.contains("tool_calls");
    if (has_tool_calls || role == "tool") {
      Json copy = message;
      if (copy.is_object()) copy.erase("images");
      out.push_back(std::move(copy));
      continue;
    }
    Json images = member_or_null(message, "images");
    if (images.is_array()) {
      Json content = Json::array();
      for (const Json& image : images)
        content.push_back(image_part(image.is_string() ? image.get_ref<const std::string&>() : ""));
      content.push_back(Json{{"type", "text"}, {"text", member_or_null(message, "content")}});
      out.push_back(Json{{"role", role}, {"content", std::move(content)}});
      continue;
    }
    out.push_back(Json{{"role", role}, {"content", member_or_null(message, "content")}});
  }
  return out;
}

Status stream_openai_compat(shell::App& app, const Turn& turn, std::string_view key,
                            const std::string& url, std::uint64_t history_limit) {
  using namespace std::chrono_literals;
  base::http::Request request;
  request.method = base::http::Method::kPost;
  request.url = url;
  request.connect_timeout = 15s;
  request.json(base::json::compact(openai_chat_body(turn))).bearer(key);
  // Only the wording of failures depends on whether this is the hosted service.
  Target target = text::starts_with(url, account::service::managed_endpoint()) ? Target::kHosted
                                                                               : Target::kProvider;
  return stream_answer(app, request, read_openai_line, target, turn, history_limit);
}

}  // namespace providers
