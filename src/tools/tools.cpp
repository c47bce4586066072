#include "tools/tools.h"

#include <fmt/format.h>

#include <chrono>

#include "tools/groups.h"

namespace tools {

std::string_view category_name(ToolCategory category) {
  switch (category) {
    case ToolCategory::kScreen:
      return "Screen";
    case ToolCategory::kClipboard:
      return "Clipboard";
    case ToolCategory::kFileRead:
      return "FileRead";
    case ToolCategory::kFileWrite:
      return "FileWrite";
    case ToolCategory::kUIControl:
      return "UIControl";
    case ToolCategory::kShell:
      return "Shell";
    case ToolCategory::kBrowser:
      return "Browser";
  }
  return "Shell";
}

ToolCategory category_for(std::string_view name) {
  struct Entry {
    std::string_view name;
    ToolCategory category;
  };
  static constexpr Entry kTable[] = {
      {"take_screenshot", ToolCategory::kScreen},
      {"get_cursor_position", ToolCategory::kScreen},
      {"get_active_window", ToolCategory::kScreen},
      {"get_selected_text", ToolCategory::kScreen},
      {"read_clipboard", ToolCategory::kClipboard},
      {"copy_to_clipboard", ToolCategory::kClipboard},
      {"read_file", ToolCategory::kFileRead},
      {"list_dir", ToolCategory::kFileRead},
      {"write_file", ToolCategory::kFileWrite},
      {"create_dir", ToolCategory::kFileWrite},
      {"scroll", ToolCategory::kUIControl},
      {"click_at", ToolCategory::kUIControl},
      {"type_text", ToolCategory::kUIControl},
      {"press_key", ToolCategory::kUIControl},
      {"drag_mouse", ToolCategory::kUIControl},
      {"focus_window", ToolCategory::kUIControl},
      {"insert_at_cursor", ToolCategory::kUIControl},
      {"run_command", ToolCategory::kShell},
      {"open_url", ToolCategory::kBrowser},
      {"open_path", ToolCategory::kBrowser},
  };
  for (const auto& entry : kTable)
    if (entry.name == name) return entry.category;
  return ToolCategory::kShell;
}

Outcome execute(::shell::App& app, std::string_view name, const Json& args,
                const std::optional<WriteApproval>& write_target) {
  const auto started = std::chrono::steady_clock::now();
  ToolResult result = [&]() -> ToolResult {
    if (name == "take_screenshot") return screen::take_screenshot();
    if (name == "get_cursor_position") return screen::get_cursor_position();
    if (name == "get_active_window") return screen::get_active_window();
    if (name == "get_selected_text") return screen::get_selected_text();
    if (name == "read_clipboard") return clipboard::read_clipboard();
    if (name == "copy_to_clipboard") return clipboard::copy_to_clipboard(args);
    if (name == "read_file") return file::read_file(args);
    if (name == "list_dir") return file::list_dir(args);
    if (name == "write_file") return file::write_file(args, write_target);
    if (name == "create_dir") return file::create_dir(args, write_target);
    if (name == "open_url") return browser::open_url(app, args);
    if (name == "open_path") return browser::open_path(app, args);
    if (name == "focus_window") return ui::focus_window(args);
    if (name == "click_at") return ui::click_at(args);
    if (name == "scroll") return ui::scroll(app, args);
    if (name == "type_text") return ui::type_text(app, args);
    if (name == "press_key") return ui::press_key(app, args);
    if (name == "drag_mouse") return ui::drag_mouse(args);
    if (name == "insert_at_cursor") return ui::insert_at_cursor(app, args);
    if (name == "run_command") return shell::run_command(args);
    return fail(fmt::format("Unknown tool: {}", name));
  }();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  Outcome outcome;
  outcome.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (result) {
    outcome.result = std::move(*result);
    outcome.success = true;
  } else {
    outcome.result = Json{{"error", result.error()}};
  }
  return outcome;
}

}  // namespace tools
