#include "agent_loop/setup.h"

#include <fmt/format.h>

#include "agent_loop/catalogue.h"
#include "agent_loop/stream_chunk.h"
#include "base/log.h"
#include "history/history.h"
#include "providers/lines.h"
#include "providers/normalise.h"
#include "providers/text.h"

namespace agent_loop {
namespace {

using base::json::Json;
namespace text = providers::text;

// The longest screen description kept from the vision model.
constexpr std::size_t kLongestDescription = 64 * 1024;

constexpr std::string_view kScreenshotNote =
    "A screenshot of the user's screen is attached as background context. You can read it directly "
    "\u2014 no tools are needed to understand what is on screen. Only use tools when the user's "
    "task explicitly requires reading a file, listing a directory, running a command, etc. Never "
    "call list_dir or read_file merely to understand what is visible in the screenshot.\n";

struct BrowserSuffix {
  std::string_view suffix;
  std::string_view name;
};
constexpr BrowserSuffix kBrowsers[] = {
    {" - Google Chrome", "Google Chrome"},
    {" \u2014 Google Chrome", "Google Chrome"},
    {" - Mozilla Firefox", "Mozilla Firefox"},
    {" \u2014 Mozilla Firefox", "Mozilla Firefox"},
    {" - Microsoft Edge", "Microsoft Edge"},
    {" \u2014 Microsoft Edge", "Microsoft Edge"},
    {" - Brave", "Brave"},
    {" - Opera", "Opera"},
    {" - Arc", "Arc"},
    {" - Safari", "Safari"},
};

void drop_trailing(std::string_view& text, std::string_view marker) {
  while (text.ends_with(marker)) text.remove_suffix(marker.size());
}

// The non-empty text under `key` of an object.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

bool has_images(const Json& message) {
  if (!message.is_object()) return false;
  auto images = message.find("images");
  return images != message.end() && images->is_array() && !images->empty();
}

void strip_images(std::vector<Json>& messages) {
  for (Json& message : messages)
    if (message.is_object()) message.erase("images");
}

// The hosted vision model's description of the screenshot, or nothing.
std::optional<std::string> describe_screen(const config::AppConfig& settings,
                                           const std::vector<Json>& messages,
                                           const StreamLimits& limits) {
  base::log::line("[agent]", "vision pre-pass: calling VISION_MODEL to describe screen");
  std::string description;
  providers::SurrogateJoiner joiner;
  auto end = stream_lines(
      settings, messages, std::nullopt, false,
      [&](std::string_view raw) {
        std::string decoded = text::valid_utf8(raw);
        std::string_view line = text::trim(decoded);
        if (line.empty()) return true;
        auto value = providers::normalise_line(line, settings.provider);
        if (!value) return true;
        auto chunk = read_chunk(*value);
        if (!chunk) return true;
        if (chunk->message && chunk->message->content)
          description += joiner.take(*chunk->message->content);
        if (description.size() > kLongestDescription) return false;
        return !(chunk->done && *chunk->done);
      },
      limits);
  if (!end) {
    base::log::line("[agent]", "vision pre-pass failed ({}); stripping images to enable tools",
                    end.error());
    return std::nullopt;
  }
  // A stalled description ends at the idle limit and the turn goes on with
  // what arrived, rather than waiting for ever.
  if (*end == StreamEnd::kIdle)
    base::log::line("[agent]", "vision pre-pass idle after {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
  description += joiner.finish();
  std::string trimmed(text::trim(description));
  base::log::line("[agent]", "vision pre-pass: got {} chars", trimmed.size());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string clean_question(std::string_view prompt) {
  drop_trailing(prompt, "[END SPEECH]");
  drop_trailing(prompt, "[END_SPEECH]");
  drop_trailing(prompt, "[BLANK_AUDIO]");
  return std::string(text::trim(prompt));
}

std::optional<std::pair<std::string, std::string>> parse_browser_title(std::string_view title) {
  for (const auto& browser : kBrowsers) {
    if (!title.ends_with(browser.suffix)) continue;
    std::string_view page = text::trim(title.substr(0, title.size() - browser.suffix.size()));
    if (page.empty()) continue;
    return std::pair{std::string(browser.name), std::string(page)};
  }
  return std::nullopt;
}

std::string user_text(const TurnInputs& inputs, std::string_view question) {
  if (!inputs.history.empty()) return std::string(question);
  std::string out;
  const bool has_context = inputs.app_context && !inputs.app_context->is_null();
  if (inputs.screenshot || inputs.window_title || has_context) {
    out += "[SCREEN CONTEXT]\n";
    if (!has_context && inputs.window_title) {
      if (auto browser = parse_browser_title(*inputs.window_title))
        out += fmt::format(
            "Active application: {}\nCurrent webpage title: \"{}\"\n(Check the URL bar in the "
            "screenshot for the exact URL.)\n",
            browser->first, browser->second);
      else
        out +=
            fmt::format("Active window: {}\n(This is the application the user was working in.)\n",
                        *inputs.window_title);
    }
    if (has_context) {
      const Json& context = *inputs.app_context;
      if (auto name = text_member(context, "app_name"))
        out += fmt::format("Active application: {}\n", *name);
      if (auto url = text_member(context, "browser_url"))
        out += fmt::format(
            "Current page URL: {}\n(This is the exact URL open in the browser \u2014 use it "
            "directly.)\n",
            *url);
      if (auto path = text_member(context, "file_path"))
        out += fmt::format(
            "Current folder path: {}\nIMPORTANT: Use this EXACT path when calling list_dir or "
            "read_file. Do not guess, shorten, or substitute any part of this path.\n",
            *path);
    }
    if (inputs.screenshot) out += kScreenshotNote;
    out += "[END SCREEN CONTEXT]\n\n";
  }
  if (inputs.selected_text && !inputs.selected_text->empty())
    out += fmt::format("[SELECTED TEXT]:\n{}\n\n", *inputs.selected_text);
  out += question;
  return out;
}

Conversation set_up(const TurnInputs& inputs, const Emit& emit, const StreamLimits& limits) {
  const config::AppConfig& settings = inputs.settings;
  Conversation conversation;
  conversation.turn_id = history::new_session_id();
  conversation.question = clean_question(inputs.prompt);

  const std::string& provider = settings.provider;
  conversation.function_calling =
      provider == "groq" || provider == "openai" || provider == "managed";
  std::string system;
  if (conversation.function_calling) {
    conversation.tools = openai_tools_fn_array(settings.allowed_tool_categories);
    system = function_calling_prompt(settings.system_prompt);
  } else {
    system = tools_system_prompt(settings.system_prompt, settings.allowed_tool_categories);
  }
  conversation.messages.push_back(Json{{"role", "system"}, {"content", system}});
  for (const Json& earlier : inputs.history) conversation.messages.push_back(earlier);

  Json user{{"role", "user"}, {"content", user_text(inputs, conversation.question)}};
  if (inputs.history.empty() && inputs.screenshot)
    user["images"] = Json::array({*inputs.screenshot});
  conversation.messages.push_back(std::move(user));

  emit("agent-status",
       Json{{"mode", "agent"}, {"model", provider == "managed" ? "" : settings.default_model}});

  bool any_images = false;
  for (const Json& message : conversation.messages) any_images = any_images || has_images(message);
  if (!any_images) return conversation;
  if (provider != "managed" || !conversation.function_calling || conversation.tools.empty()) {
    base::log::line("[agent]", "stripping images to enable tools (non-managed provider)");
    strip_images(conversation.messages);
    return conversation;
  }

  std::optional<std::string> description = describe_screen(settings, conversation.messages, limits);
  strip_images(conversation.messages);
  if (!description) return conversation;
  for (auto message = conversation.messages.rbegin(); message != conversation.messages.rend();
       ++message) {
    if (!message->is_object() || message->value("role", Json()) != "user") continue;
    const Json& content = (*message)["content"];
    std::string earlier = content.is_string() ? content.get<std::string>() : std::string();
    (*message)["content"] = fmt::format(
        "{}\n\n[VISUAL CONTEXT \u2014 screenshot analyzed before this query]:\n{}\n[END VISUAL "
        "CONTEXT]\n\nIMPORTANT: The screenshot was already analyzed above. Do NOT call "
        "take_screenshot to see the current screen \u2014 the [VISUAL CONTEXT] block above is your "
        "visual context. Only call take_screenshot after an action changes the screen and you need "
        "fresh coordinates.",
        earlier, *description);
    conversation.vision_described = true;
    break;
  }
  return conversation;
}

}  // namespace agent_loop
