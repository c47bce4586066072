// Chat completions of the OpenAI kind (Groq, OpenAI, the hosted service):
// the overlay request body and stream, and the converter from the agent's
// conversation messages to this message form. Any thread but the main one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "providers/answer.h"

namespace providers {

// "data:image/jpeg;base64,..." for one base64 JPEG.
std::string jpeg_data_url(std::string_view base64);

// The body of an overlay turn: {messages, model (when not empty), stream}.
base::json::Json openai_chat_body(const Turn& turn);

// The agent's messages in the chat-completions form (images become image
// parts; tool messages pass unchanged without "images").
std::vector<base::json::Json> openai_messages(const std::vector<base::json::Json>& messages);

// Streams one overlay answer from `url` with `key` as the bearer token.
Status stream_openai_compat(shell::App& app, const Turn& turn, std::string_view key,
                            const std::string& url, std::uint64_t history_limit);

}  // namespace providers
