// The local Ollama server: the overlay chat stream on the fixed local
// address (port 11434), the model list at a configured base address, and the
// one-word model test. Any thread but the main one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "providers/answer.h"

namespace ollama_client {

// The fixed local chat address.
inline constexpr std::string_view kChatUrl = "http://127.0.0.1:11434/api/chat";

struct Message {
  std::string role;
  std::string content;
  std::optional<std::vector<std::string>> images;  // left out when none
};

struct ChatRequest {
  std::string model;  // sent even when empty
  std::vector<Message> messages;
  bool stream = true;
};

base::json::OrderedJson to_json(const ChatRequest& request);

// The request of an overlay turn: system text, history (text only), then the
// user turn, with the images on a first turn only.
ChatRequest chat_request(const providers::Turn& turn);

// Streams the turn from the local server (`url` is the chat address; the
// program always uses kChatUrl).
Status stream_chat(shell::App& app, const providers::Turn& turn, std::uint64_t history_limit,
                   std::string_view url = kChatUrl);

// The names of the server's models at `base` + "/api/tags", in its order.
Result<std::vector<std::string>> list_models_with_url(std::string_view base);

// Asks the local server for a three-token answer to "Hi".
Status test_model(const std::string& model, std::string_view url = kChatUrl);

}  // namespace ollama_client
