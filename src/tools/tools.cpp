#include "tools/tools.h"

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

Outcome execute(::shell::App&, std::string_view, const Json&) {
  return Outcome{.result = Json{{"error", "The agent's tools are not built yet."}}};
}

}  // namespace tools
