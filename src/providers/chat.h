// The overlay's Ask road: the question of `stream_query` enriched on a first
// turn (the captured selection, the desktop summary, and the hosted service's
// screen description when there is no account server), the system text that always ends with the
// answer-format instruction, and the dispatch to the configured provider's
// stream. Any thread but the main one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "providers/answer.h"
#include "shell/app.h"

namespace providers {

// Asks the model to put text meant for pasting into one marked block. Also
// appended to the screen context that outside agents receive.
inline constexpr std::string_view INSTRUCTION =
    "If your answer includes text for me to paste somewhere (a reply, email, message, post, "
    "caption or rewrite), put exactly that text, and nothing else, between a line ```draft and a "
    "line ```. Put the one version you recommend there. Keep introductions, explanations, other "
    "options and suggestions outside it. For code or commands use an ordinary code block. If there "
    "is nothing to paste, use no block.";

// Put before a first-turn question that carries a screenshot for a local model.
inline constexpr std::string_view kScreenNote =
    "[SCREEN CONTEXT: A screenshot of the user's screen is attached for background context only. "
    "Respond directly to the user's message below. Only reference the screen if the user's message "
    "is specifically about what is shown on screen.]\n\n";

inline constexpr std::string_view kBrevity =
    "Keep responses short and conversational. Answer only what was asked.";

inline constexpr std::string_view kDescribePrompt =
    "Describe everything currently visible on the user's screen in detail. Cover: the active "
    "application and window title, all visible text and labels, UI elements (buttons, menus, "
    "dialogs, toolbars), the layout and structure of the interface, any open files, URLs, or "
    "document content, and any notable state (loading spinners, error messages, selected items). "
    "Be thorough \u2014 the description will be used as the sole source of visual context for "
    "subsequent actions, so missing details cannot be recovered.";

// "[SELECTED TEXT]:\n{selection}\n\n{question}", the agent's own form.
std::string with_selection(std::string_view question, std::string_view selection);
// "{question}\n\n[SCREEN CONTEXT — what is currently visible on screen]:\n{description}\n[END
// SCREEN CONTEXT]"
std::string with_screen_description(std::string_view question, std::string_view description);
// "{question}\n\n[DESKTOP when I summoned you]\n{summary}[END DESKTOP]"
std::string with_desktop(std::string_view question, std::string_view summary);
// "{base}\n\n{INSTRUCTION}"
std::string system_text(std::string_view base);
// The hosted system text: trailing periods removed, then " " and the brevity sentence.
std::string hosted_system_text(std::string_view system);
// The model the hosted service is asked for ("" lets it pick).
std::string hosted_model(std::string_view model);
// The hosted chat address for a base address.
std::string hosted_chat_url(std::string_view base);

// The model of the screen description request: vision_model or
// default_model when it names a vendor ("/"), else "".
std::string describe_model(const config::AppConfig& settings);
base::json::Json describe_body(std::string_view image, std::string_view model);

// A description of the screenshot by the hosted service, or nothing (also
// when `stop` fires meanwhile).
std::optional<std::string> vision_describe(const config::AppConfig& settings,
                                           std::string_view image,
                                           const base::CancelToken* stop = nullptr);

// Streams the turn from the configured provider (see the file comment).
Status stream_chat(shell::App& app, Turn turn, const config::AppConfig& settings);

// The hosted path after its token and base address are known.
Status stream_managed(shell::App& app, Turn turn, std::string_view token, std::string_view base,
                      std::uint64_t history_limit);

// True when an account server is set up (the hosted service then takes the
// screenshot itself).
bool has_account_server();

}  // namespace providers
