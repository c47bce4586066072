#include "providers/models.h"

#include <algorithm>

#include "account/service.h"
#include "base/endpoints.h"
#include "base/http.h"
#include "base/json.h"
#include "config/config.h"
#include "providers/errors.h"
#include "providers/model_stream.h"
#include "providers/ollama_client.h"
#include "providers/text.h"
#include "providers/vision.h"

namespace providers {
namespace {

using base::json::Json;

// The ids of {"data": [{"id": ...}, ...]}, or nothing when the reply has
// another shape.
std::optional<std::vector<std::string>> read_ids(std::string_view body) {
  auto parsed = base::json::parse_bounded(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& reply = *parsed;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Json& entry : *data) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

bool is_openai_chat_model(std::string_view id) {
  return text::starts_with(id, "gpt-") || text::starts_with(id, "o1") ||
         text::starts_with(id, "o3") || text::starts_with(id, "chatgpt-");
}

}  // namespace

std::vector<std::string> anthropic_model_list() {
  return {"claude-opus-4-5",           "claude-sonnet-4-5",
          "claude-haiku-4-5",          "claude-3-5-sonnet-20241022",
          "claude-3-5-haiku-20241022", "claude-3-opus-20240229",
          "claude-3-sonnet-20240229",  "claude-3-haiku-20240307"};
}

Result<std::vector<std::string>> list_openai_models(const std::string& address,
                                                    std::string_view key) {
  base::http::Request request;
  request.url = address;
  request.idle_timeout = silence_limit();
  request.bearer(key);
  auto response = base::http::fetch(request);
  if (!response) return fail(list_failure(response.error(), Target::kProvider));
  std::string body = text::valid_utf8(response->body);
  if (!response->ok()) {
    if (auto message = error_message(body)) return fail(shown_body(*message));
    return fail(shown_body(body));
  }
  auto ids = read_ids(body);
  if (!ids) return fail("error decoding response body: expected a list of models under `data`");
  // The OpenAI interface lists every kind of model; the settings offer its
  // chat models only.
  if (text::contains(address, "api.openai.com") ||
      text::starts_with(address, base::endpoints::current().openai + "/")) {
    std::erase_if(*ids, [](const std::string& id) { return !is_openai_chat_model(id); });
    std::stable_sort(ids->begin(), ids->end(), std::greater<>());
  } else {
    std::stable_sort(ids->begin(), ids->end());
  }
  return *ids;
}

Result<std::vector<std::string>> list_managed_models(std::string_view key) {
  base::http::Request request;
  request.url =
      std::string(text::without_trailing_slashes(account::service::managed_endpoint())) + "/models";
  request.idle_timeout = silence_limit();
  request.bearer(key);
  auto response = base::http::fetch(request);
  if (!response) return fail(list_failure(response.error(), Target::kHosted));
  std::string body = text::valid_utf8(response->body);
  if (!response->ok()) return fail(plain_error(static_cast<std::uint16_t>(response->status), body));
  auto ids = read_ids(body);
  if (!ids) return fail(failure_sentence(StreamFailure::kCutOff, Target::kHosted));
  std::stable_sort(ids->begin(), ids->end());
  return *ids;
}

Result<std::vector<std::string>> list_models(std::string_view provider, std::string_view key,
                                             std::string_view base) {
  const auto& endpoints = base::endpoints::current();
  if (auto unsendable = config::unsendable_key(provider, key)) return fail(*unsendable);
  if (provider == "groq") return list_openai_models(endpoints.groq + "/openai/v1/models", key);
  if (provider == "openai") return list_openai_models(endpoints.openai + "/v1/models", key);
  if (provider == "managed") return list_managed_models(key);
  if (provider == "anthropic") return anthropic_model_list();
  return ollama_client::list_models_with_url(base);
}

Result<std::vector<std::string>> list_vision_models(std::string_view provider, std::string_view key,
                                                    std::string_view base) {
  auto models = TRY(list_models(provider, key, base));
  bool (*rule)(std::string_view) = is_ollama_vision;
  if (provider == "groq") rule = is_groq_vision;
  if (provider == "openai") rule = is_openai_vision;
  if (provider == "managed") rule = is_managed_vision;
  if (provider == "anthropic") return models;
  std::erase_if(models, [rule](const std::string& id) { return !rule(id); });
  return models;
}

}  // namespace providers
