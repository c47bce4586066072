#include "providers/vision.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "providers/text.h"

namespace providers {
namespace {

template <std::size_t N>
bool contains_any(std::string_view model, const std::array<std::string_view, N>& parts) {
  std::string lowered = base::text::lower_unicode(model);
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return text::contains(lowered, part); });
}

}  // namespace

bool is_groq_vision(std::string_view model) {
  static constexpr std::array<std::string_view, 5> kParts = {"llama-4", "llama3.2", "llama-3.2",
                                                             "vision", "llava"};
  return contains_any(model, kParts);
}

bool is_ollama_vision(std::string_view model) {
  static constexpr std::array<std::string_view, 16> kParts = {
      "llava",     "vision",    "minicpm-v",   "moondream",   "bakllava", "cogvlm",
      "llama3.2",  "llama-3.2", "llama4",      "llama-4",     "gemma3",   "qwen2-vl",
      "qwen2.5vl", "internvl",  "phi3-vision", "phi-3-vision"};
  return contains_any(model, kParts);
}

bool is_managed_vision(std::string_view model) {
  static constexpr std::array<std::string_view, 16> kParts = {
      "vision",       "vl",       "gpt-4o",     "claude-3",     "claude-opus", "claude-sonnet",
      "claude-haiku", "gemini",   "llava",      "llama-4",      "llama4",      "pixtral",
      "qwen-vl",      "qwen2-vl", "qwen2.5-vl", "mistral-large"};
  return contains_any(model, kParts);
}

bool is_openai_vision(std::string_view model) {
  std::string id = base::text::lower_unicode(model);
  using text::contains;
  using text::starts_with;
  return starts_with(id, "gpt-4o") || starts_with(id, "chatgpt-4o") ||
         starts_with(id, "gpt-4-turbo") || contains(id, "gpt-4-vision") || id == "o1" ||
         starts_with(id, "o1-preview") || starts_with(id, "o1-202") || starts_with(id, "o3") ||
         starts_with(id, "o4");
}

std::pair<std::string, std::optional<std::vector<std::string>>> resolve_vision(
    std::string model, std::optional<std::vector<std::string>> images,
    std::string_view vision_model, std::string_view provider) {
  if (provider == "managed") return {std::move(model), std::move(images)};
  if (!images || images->empty()) return {std::move(model), std::move(images)};
  if (!vision_model.empty()) return {std::string(vision_model), std::move(images)};
  return {std::move(model), std::nullopt};
}

bool has_images(const std::vector<base::json::Json>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const base::json::Json& message) {
    if (!message.is_object()) return false;
    auto images = message.find("images");
    return images != message.end() && images->is_array() && !images->empty();
  });
}

const std::string& pick_model_for_request(const std::vector<base::json::Json>& messages,
                                          const config::AppConfig& settings) {
  if (settings.provider == "managed") return settings.default_model;
  if (has_images(messages))
    return settings.vision_model.empty() ? settings.default_model : settings.vision_model;
  return settings.default_model;
}

}  // namespace providers
