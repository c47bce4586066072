// The conversation an agent turn starts from: the cleaned question, native
// function calling or the text protocol, the system message, the overlay's
// earlier messages and the user message with the block that says what was on
// screen. Announces the turn ("agent-status") and deals with an attached
// screenshot: stripped for providers that cannot take it together with tools,
// or described first by the hosted service's vision model (the vision
// pre-pass) and replaced by that description. Runs on the turn's task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_loop/reply_stream.h"
#include "base/json.h"
#include "config/config.h"

namespace agent_loop {

// What the page handed over for one turn (see agent_query).
struct TurnInputs {
  std::string prompt;
  std::optional<std::string> selected_text;
  std::optional<std::string> screenshot;  // base64 JPEG
  std::optional<std::string> window_title;
  std::optional<base::json::Json> app_context;  // {app_name, browser_url, file_path}
  std::vector<base::json::Json> history;        // earlier messages, as the page sent them
  config::AppConfig settings;                   // the turn's own copy
  std::string content_type = "unknown";
  std::string history_query;  // the prompt as sent, for the history entry
};

struct Conversation {
  std::string turn_id;
  std::string question;
  std::vector<base::json::Json> messages;
  std::vector<base::json::Json> tools;  // empty with the text protocol
  bool function_calling = false;
  bool vision_described = false;
};

// The prompt without the trailing speech markers, trimmed.
std::string clean_question(std::string_view prompt);

// (browser name, page title) for a browser window's title, else nothing.
std::optional<std::pair<std::string, std::string>> parse_browser_title(std::string_view title);

// The first user message's text, or the question alone after the first turn.
std::string user_text(const TurnInputs& inputs, std::string_view question);

// Builds the conversation, emits "agent-status" and handles screenshots.
Conversation set_up(const TurnInputs& inputs, const Emit& emit, const StreamLimits& limits);

}  // namespace agent_loop
