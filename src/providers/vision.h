// Which models accept images, decided from the model id alone with one name
// rule per provider kind, and the choice of model for a request that carries
// screen captures. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace providers {

bool is_groq_vision(std::string_view model);
bool is_ollama_vision(std::string_view model);
bool is_openai_vision(std::string_view model);
bool is_managed_vision(std::string_view model);

// The model and images of an overlay turn: with images and a configured
// vision model, that model; with images and none, the requested model and no
// images. The hosted service gets everything unchanged.
std::pair<std::string, std::optional<std::vector<std::string>>> resolve_vision(
    std::string model, std::optional<std::vector<std::string>> images,
    std::string_view vision_model, std::string_view provider);

// The model of an agent-loop request: the vision model when a message
// carries images (and one is configured), else the default model.
const std::string& pick_model_for_request(const std::vector<base::json::Json>& messages,
                                          const config::AppConfig& settings);

// True when some message has a non-empty "images" array.
bool has_images(const std::vector<base::json::Json>& messages);

}  // namespace providers
