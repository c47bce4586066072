// The Anthropic messages interface: the overlay request and stream, and the
// split of an agent conversation into the system text and message list this
// interface takes. Any thread but the main one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "providers/answer.h"

namespace providers {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The address of the messages interface.
std::string anthropic_messages_url();
// The three headers every messages request carries.
void add_anthropic_headers(base::http::Request& request, std::string_view key);

// The body of an overlay turn.
base::json::Json anthropic_chat_body(const Turn& turn);

// The system parts joined by blank lines (none when there is no system
// message) and the other messages as content blocks.
std::pair<std::optional<std::string>, std::vector<base::json::Json>> split_anthropic_messages(
    const std::vector<base::json::Json>& messages);

Status stream_anthropic(shell::App& app, const Turn& turn, std::string_view key,
                        std::uint64_t history_limit);

}  // namespace providers
