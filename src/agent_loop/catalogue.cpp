#include "agent_loop/catalogue.h"

#include <algorithm>
#include <array>

namespace agent_loop {
namespace {

using base::json::Json;

// Categories in the order their tools are listed and referenced.
constexpr std::array<std::string_view, 7> kCategoryOrder = {
    "Screen", "UIControl", "Clipboard", "FileRead", "FileWrite", "Browser", "Shell"};

struct Parameter {
  std::string_view name;
  std::string_view type;  // "string", "integer" or "array" (of strings)
  std::string_view description{};
  std::vector<std::string_view> choices{};  // an enum: of the value, or of the items of an array
};

struct Tool {
  std::string_view name;
  std::string_view category;
  std::string_view description;
  std::vector<Parameter> parameters{};
  std::vector<std::string_view> required{};
};

// The advertised tools in the order the function-calling list gives them.
const std::vector<Tool>& catalogue() {
  static const std::vector<Tool> tools = {
      {"take_screenshot", "Screen",
       "Capture the current screen as an image so you can see what is visible and identify exact "
       "pixel coordinates for clicking. After calling this the image is attached to the "
       "conversation \u2014 examine it and call click_at with the coordinates of the element you "
       "need to interact with."},
      {"get_active_window", "Screen", "Get the title of the currently focused window"},
      {"get_selected_text", "Screen", "Get the text the user currently has selected on screen"},
      {"focus_window",
       "UIControl",
       "Bring a window to the foreground. ALWAYS call this before press_key, type_text, or "
       "click_at so keystrokes reach the correct application.",
       {{"title", "string", "Partial window title (case-insensitive match)"}},
       {"title"}},
      {"press_key",
       "UIControl",
       "Press a keyboard shortcut or single key. Call focus_window first. Common shortcuts: "
       "Ctrl+T=new tab, Ctrl+W=close tab, Ctrl+N=new window, Ctrl+L=address bar, Ctrl+F=find, "
       "Ctrl+S=save, Ctrl+C=copy, Ctrl+V=paste, Alt+Left=back.",
       {{"key", "string",
         "Key to press: enter, tab, escape, backspace, delete, space, or a single character like "
         "t, n, w, l, f, s"},
        {"modifiers",
         "array",
         "Modifier keys to hold simultaneously",
         {"ctrl", "alt", "shift", "win"}}},
       {"key"}},
      {"type_text",
       "UIControl",
       "Type text into the currently focused application. Call focus_window first.",
       {{"text", "string", "Text to type"}},
       {"text"}},
      {"click_at",
       "UIControl",
       "Click at specific screen pixel coordinates",
       {{"x", "integer", "X coordinate in pixels"},
        {"y", "integer", "Y coordinate in pixels"},
        {"button", "string", "Mouse button (default: left)", {"left", "right", "middle"}}},
       {"x", "y"}},
      {"scroll",
       "UIControl",
       "Scroll the screen in a direction",
       {{"direction", "string", "", {"up", "down", "left", "right"}},
        {"amount", "integer", "Number of scroll steps (default 3)"}},
       {"direction"}},
      {"insert_at_cursor",
       "UIControl",
       "Paste text at the current cursor position via clipboard",
       {{"text", "string", "Text to insert at cursor"}},
       {"text"}},
      {"drag_mouse",
       "UIControl",
       "Click and drag from one screen coordinate to another (use for drawing, selecting, "
       "resizing)",
       {{"from_x", "integer"}, {"from_y", "integer"}, {"to_x", "integer"}, {"to_y", "integer"}},
       {"from_x", "from_y", "to_x", "to_y"}},
      {"read_clipboard", "Clipboard", "Read the current clipboard contents"},
      {"copy_to_clipboard",
       "Clipboard",
       "Copy text to the clipboard",
       {{"text", "string"}},
       {"text"}},
      {"read_file",
       "FileRead",
       "Read a text file and return its contents",
       {{"path", "string", "Absolute file path (Windows: C:\\...  or C:/...)"}},
       {"path"}},
      {"list_dir",
       "FileRead",
       "List files and folders in a directory",
       {{"path", "string", "Directory path"},
        {"pattern", "string", "Optional glob pattern filter"}},
       {"path"}},
      {"write_file",
       "FileWrite",
       "Write or append content to a file",
       {{"path", "string"}, {"content", "string"}, {"mode", "string", "", {"overwrite", "append"}}},
       {"path", "content"}},
      {"open_url",
       "Browser",
       "Open an internet URL in the default web browser. This ALWAYS opens a new tab "
       "automatically \u2014 do NOT press Ctrl+T before calling this. Use ONLY for web URLs "
       "starting with http:// or https://. Do NOT use this for local file system paths \u2014 use "
       "open_path for those.",
       {{"url", "string", "Full web URL including https:// (e.g. https://www.example.com)"}},
       {"url"}},
      {"open_path",
       "Browser",
       "Open a LOCAL file or folder on disk with the OS default app. Use for: folders in File "
       "Explorer/Finder, PDFs, images, .txt files, etc. Do NOT use for web URLs \u2014 use "
       "open_url for http/https links.",
       {{"path", "string", "Absolute local file system path (e.g. C:\\Users\\Name\\Documents)"}},
       {"path"}},
      {"run_command",
       "Shell",
       "Run a shell command and return its output",
       {{"program", "string", "Executable name or path"},
        {"args", "array", "Command arguments"},
        {"working_dir", "string", "Working directory"},
        {"timeout_sec", "integer", "Max execution time in seconds"}},
       {"program"}},
  };
  return tools;
}

struct ReferenceLine {
  std::string_view category;
  std::string_view text;
};

// One line per advertised tool for the text protocol's reference section.
constexpr ReferenceLine kReferenceLines[] = {
    {"Screen",
     R"x(- take_screenshot  — {"tool":"take_screenshot","args":{}} → capture the current screen; the image will be shown to you so you can identify pixel coordinates for click_at)x"},
    {"Screen",
     R"x(- get_active_window — {"tool":"get_active_window","args":{}} → returns the title of the focused window)x"},
    {"Screen",
     R"x(- get_selected_text — {"tool":"get_selected_text","args":{}} → returns the currently selected text)x"},
    {"UIControl",
     R"x(- focus_window    — {"tool":"focus_window","args":{"title":"<partial window title>"}} → bring a window to the foreground; ALWAYS call this before press_key/type_text to ensure keystrokes reach the right app)x"},
    {"UIControl",
     R"x(- click_at        — {"tool":"click_at","args":{"x":<px>,"y":<px>,"button":"left"}} → move mouse and click at screen coordinates)x"},
    {"UIControl",
     R"x(- drag_mouse      — {"tool":"drag_mouse","args":{"from_x":<px>,"from_y":<px>,"to_x":<px>,"to_y":<px>}} → click-and-drag (use for drawing, selecting, resizing))x"},
    {"UIControl",
     R"x(- type_text       — {"tool":"type_text","args":{"text":"<text>"}} → type text into the focused field (call focus_window first))x"},
    {"UIControl",
     R"x(- press_key       — {"tool":"press_key","args":{"key":"<key>","modifiers":["ctrl"]}} → press a key: enter, tab, escape, up/down/left/right, backspace, delete, space, or any single character; call focus_window first)x"},
    {"UIControl",
     R"x(- scroll          — {"tool":"scroll","args":{"direction":"down","amount":3}} → scroll up/down/left/right)x"},
    {"UIControl",
     R"x(- insert_at_cursor — {"tool":"insert_at_cursor","args":{"text":"<text>"}} → paste text via clipboard at cursor position)x"},
    {"Clipboard", R"x(- read_clipboard  — {"tool":"read_clipboard","args":{}})x"},
    {"Clipboard",
     R"x(- copy_to_clipboard — {"tool":"copy_to_clipboard","args":{"text":"<text>"}})x"},
    {"FileRead", R"x(- read_file       — {"tool":"read_file","args":{"path":"<absolute path>"}})x"},
    {"FileRead", R"x(- list_dir        — {"tool":"list_dir","args":{"path":"<directory>"}})x"},
    {"FileWrite",
     R"x(- write_file      — {"tool":"write_file","args":{"path":"<path>","content":"<content>","mode":"overwrite"}})x"},
    {"Browser",
     R"x(- open_url        — {"tool":"open_url","args":{"url":"https://www.example.com"}} — open a web URL (http/https ONLY) in the default browser. open_url ALWAYS opens a new tab by itself — NEVER press Ctrl+T before calling open_url. NEVER use this for local file paths.)x"},
    {"Browser",
     R"x(- open_path       — {"tool":"open_path","args":{"path":"<absolute local path>"}} — open a LOCAL file or folder with the OS default app (Explorer, PDF viewer, etc.). Do NOT use for web URLs — use open_url for http/https.)x"},
    {"Shell",
     R"x(- run_command     — {"tool":"run_command","args":{"program":"<prog>","args":["<arg>"]}})x"},
};

// The allowed categories in listing order, each once; unknown or
// differently written names allow nothing.
std::vector<std::string_view> allowed_in_order(const std::vector<std::string>& allowed) {
  std::vector<std::string_view> result;
  for (std::string_view category : kCategoryOrder)
    if (std::find(allowed.begin(), allowed.end(), category) != allowed.end())
      result.push_back(category);
  return result;
}

Json function_object(const Tool& tool) {
  Json properties = Json::object();
  for (const auto& parameter : tool.parameters) {
    Json entry = {{"type", parameter.type}};
    if (!parameter.description.empty()) entry["description"] = parameter.description;
    if (parameter.type == "array") {
      Json items = {{"type", "string"}};
      if (!parameter.choices.empty()) items["enum"] = parameter.choices;
      entry["items"] = std::move(items);
    } else if (!parameter.choices.empty()) {
      entry["enum"] = parameter.choices;
    }
    properties[std::string(parameter.name)] = std::move(entry);
  }
  Json required = Json::array();
  for (std::string_view name : tool.required) required.push_back(name);
  return {
      {"type", "function"},
      {"function",
       {{"name", tool.name},
        {"description", tool.description},
        {"parameters",
         {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}}}};
}

constexpr std::string_view kExampleFolder = "/home/user/Documents";

std::string call_block(std::string_view json) {
  return "<tool_call>\n" + std::string(json) + "\n</tool_call>";
}

}  // namespace

std::vector<std::string_view> required_arguments(std::string_view tool) {
  for (const auto& entry : catalogue())
    if (entry.name == tool) return entry.required;
  return {};
}

std::vector<Json> openai_tools_fn_array(const std::vector<std::string>& allowed_categories) {
  std::vector<Json> list;
  for (std::string_view category : allowed_in_order(allowed_categories))
    for (const auto& tool : catalogue())
      if (tool.category == category) list.push_back(function_object(tool));
  return list;
}

std::string tools_system_prompt(std::string_view base,
                                const std::vector<std::string>& allowed_categories) {
  std::string reference;
  for (std::string_view category : allowed_in_order(allowed_categories))
    for (const auto& line : kReferenceLines)
      if (line.category == category) {
        if (!reference.empty()) reference += '\n';
        reference += line.text;
      }
  if (reference.empty()) return std::string(base);

  const std::string folder(kExampleFolder);
  const std::vector<std::string> parts = {
      std::string(base),
      "===== AGENT MODE: TOOL USE REQUIRED =====\n"
      "You are a desktop AI agent with DIRECT control over the user's computer.\n"
      "When the user asks you to DO anything, you MUST call a tool. Not describe it. Not explain "
      "it. CALL IT.\n"
      "\n"
      "HOW TO CALL A TOOL -- output ONLY this block, nothing before or after:\n"
      "\n" +
          call_block(R"({"tool": "tool_name", "args": {"key": "value"}})") +
          "\n"
          "\n"
          "After the tool runs, its result is shown to you. Then call the next tool or give a "
          "short reply.\n"
          "DO NOT write any text before the <tool_call> tag. The tag must be the very first thing "
          "you output when taking an action.",
      "===== EXAMPLES =====\n"
      "User: open Example Mail in a new tab\n" +
          call_block(R"({"tool": "open_url", "args": {"url": "https://mail.example.com"}})") +
          "\n[result: done]\n"
          "Opened Example Mail in a new tab.\n"
          "\n"
          "User: open a new tab in Chrome (without navigating anywhere)\n" +
          call_block(R"({"tool": "focus_window", "args": {"title": "Chrome"}})") +
          "\n[result: focused]\n" +
          call_block(R"({"tool": "press_key", "args": {"key": "t", "modifiers": ["ctrl"]}})") +
          "\n[result: done]\n"
          "Done, new tab opened.\n"
          "\n"
          "User: open the Documents folder\n" +
          call_block(R"({"tool": "open_path", "args": {"path": ")" + folder + R"("}})") +
          "\n[result: done]\n"
          "Opened Documents in File Explorer.\n"
          "\n"
          "User: type hello in notepad\n" +
          call_block(R"({"tool": "focus_window", "args": {"title": "Notepad"}})") +
          "\n[result: focused]\n" +
          call_block(R"({"tool": "type_text", "args": {"text": "hello"}})") +
          "\n[result: done]\n"
          "Typed \"hello\" in Notepad.\n"
          "\n"
          "User: what files are in this folder?\n" +
          call_block(R"({"tool": "list_dir", "args": {"path": ")" + folder + R"("}})") +
          "\n[result: ...list of files...]\n"
          "Here are the files: ...",
      "===== TOOL REFERENCE =====\n" + reference,
      "===== PATH FORMAT =====\n"
      "File paths use Unix format, e.g. /home/user/Documents.",
      "===== KEYBOARD SHORTCUTS (use focus_window then press_key) =====\n"
      "Ctrl+T = new browser tab | Ctrl+W = close tab | Ctrl+N = new window\n"
      "Ctrl+L = address bar | Ctrl+F = find | Ctrl+R = reload\n"
      "Ctrl+S = save | Ctrl+C = copy | Ctrl+V = paste | Ctrl+Z = undo | Ctrl+A = select all\n"
      "Alt+Left = browser back | Win+Down = minimize",
      "===== ABSOLUTE RULES =====\n"
      "1. NEVER describe what you will do. Output the <tool_call> block immediately.\n"
      "2. NEVER say \"I cannot\" or \"I don't have access\" -- use the tool.\n"
      "3. \"Open a folder or file\" = open_path with the absolute path. NOT a text answer. NOT "
      "run_command.\n"
      "4. \"Open a tab\" or any browser action = focus_window then press_key with the shortcut.\n"
      "5. click_at coordinates come directly from screenshot pixels -- no scaling needed.\n"
      "6. Do not wrap tool call JSON in backticks or markdown.\n"
      "7. \"open X in a new tab\" = call open_url ONLY. open_url already opens a new tab. NEVER "
      "press Ctrl+T before open_url.",
  };
  std::string prompt;
  for (const auto& part : parts) {
    if (&part != &parts.front()) prompt += "\n\n";
    prompt += part;
  }
  return prompt;
}

std::string function_calling_prompt(std::string_view base) {
  std::string prompt = base.empty() ? "You are a helpful AI assistant." : std::string(base);
  prompt +=
      "\n\n"
      "You are a desktop AI agent with direct computer control. When the user asks you to DO "
      "something, call the appropriate tool immediately. Do not describe what you will do. Do not "
      "output prose. Call the tool.\n"
      "\n"
      "After a setup tool (focus_window) succeeds, immediately call the action tool (press_key, "
      "type_text, etc.).\n"
      "After an action tool completes, give the user a brief one-line confirmation.\n"
      "\n"
      "File paths use Unix format: /home/user/...";
  return prompt;
}

}  // namespace agent_loop
