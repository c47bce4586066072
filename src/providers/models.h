// The model lists the settings offer (each provider's own, and the
// image-capable ones) and the fixed Anthropic list. Nothing is cached: each
// call asks the provider again. Any thread but the main one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace providers {

// The eight Anthropic model ids, newest first.
std::vector<std::string> anthropic_model_list();

// The ids of an OpenAI-compatible "models" address: the OpenAI interface's
// chat models newest-name first, any other service's all ids ascending.
Result<std::vector<std::string>> list_openai_models(const std::string& address,
                                                    std::string_view key);

// The hosted service's models, ascending.
Result<std::vector<std::string>> list_managed_models(std::string_view key);

// The models of `provider` ("groq", "openai", "managed", "anthropic"; any
// other name is the Ollama server at `base`).
Result<std::vector<std::string>> list_models(std::string_view provider, std::string_view key,
                                             std::string_view base);

// The same list cut down to the models that accept images.
Result<std::vector<std::string>> list_vision_models(std::string_view provider, std::string_view key,
                                                    std::string_view base);

}  // namespace providers
