// Turns one line of any provider's answer stream into the agent loop's
// common chunk (agent_loop::StreamChunk as JSON), or into nothing. The
// OpenAI kind (groq, openai, managed) and Anthropic are rewritten into a few
// fixed shapes; any other provider's line is its own JSON, unchanged. Pure;
// any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace providers {

// `line` is one line of the body (white space around it allowed);
// `provider` the configured provider name, compared exactly.
std::optional<base::json::Json> normalise_line(std::string_view line, std::string_view provider);

}  // namespace providers
