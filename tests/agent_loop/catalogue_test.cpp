// What the assistant is told about its tools: the function-calling list by
// allowed category, and the two prompts.
#include "agent_loop/catalogue.h"

#include <gtest/gtest.h>

namespace {

using base::json::Json;

const std::vector<std::string> kAll = {"Screen",    "Clipboard", "FileRead", "FileWrite",
                                       "UIControl", "Shell",     "Browser"};

std::vector<std::string> names(const std::vector<Json>& tools) {
  std::vector<std::string> result;
  for (const auto& tool : tools) result.push_back(tool["function"]["name"]);
  return result;
}

TEST(CatalogueTest, TheToolListFollowsTheAllowedCategories) {
  EXPECT_EQ(names(agent_loop::openai_tools_fn_array(kAll)),
            (std::vector<std::string>{"take_screenshot", "get_active_window", "get_selected_text",
                                      "focus_window", "press_key", "type_text", "click_at",
                                      "scroll", "insert_at_cursor", "drag_mouse", "read_clipboard",
                                      "copy_to_clipboard", "read_file", "list_dir", "write_file",
                                      "open_url", "open_path", "run_command"}));
  EXPECT_EQ(names(agent_loop::openai_tools_fn_array({"Shell", "Shell", "screen", " Browser"})),
            std::vector<std::string>{"run_command"});
  EXPECT_TRUE(agent_loop::openai_tools_fn_array({}).empty());
}

TEST(CatalogueTest, ToolObjectsCarryTheirSchemas) {
  auto tools = agent_loop::openai_tools_fn_array(kAll);
  auto find = [&](const char* name) {
    for (const auto& tool : tools)
      if (tool["function"]["name"] == name) return tool;
    return Json();
  };
  EXPECT_EQ(
      find("read_clipboard").dump(),
      R"({"function":{"description":"Read the current clipboard contents","name":"read_clipboard",)"
      R"("parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})");
  EXPECT_EQ(
      find("press_key")["function"]["parameters"]["properties"]["modifiers"].dump(),
      R"({"description":"Modifier keys to hold simultaneously","items":{"enum":["ctrl","alt","shift","win"],"type":"string"},"type":"array"})");
  EXPECT_EQ(find("click_at")["function"]["parameters"]["properties"]["button"]["enum"].dump(),
            R"(["left","right","middle"])");
  EXPECT_EQ(find("scroll")["function"]["parameters"]["properties"]["direction"].dump(),
            R"({"enum":["up","down","left","right"],"type":"string"})");
  EXPECT_EQ(find("run_command")["function"]["parameters"]["properties"]["args"].dump(),
            R"({"description":"Command arguments","items":{"type":"string"},"type":"array"})");
  EXPECT_EQ(find("drag_mouse")["function"]["parameters"]["required"].dump(),
            R"(["from_x","from_y","to_x","to_y"])");
  EXPECT_EQ(find("read_file")["function"]["parameters"]["properties"]["path"]["description"],
            "Absolute file path (Windows: C:\\...  or C:/...)");
}

TEST(CatalogueTest, TheTextPromptHoldsTheReferenceOfAllowedToolsOnly) {
  EXPECT_EQ(agent_loop::tools_system_prompt("Base.", {}), "Base.");
  EXPECT_EQ(agent_loop::tools_system_prompt("", {"shell"}), "");

  const std::string shell_only = agent_loop::tools_system_prompt("Base.", {"Shell"});
  EXPECT_TRUE(shell_only.starts_with("Base.\n\n===== AGENT MODE: TOOL USE REQUIRED =====\n"));
  EXPECT_NE(shell_only.find("===== TOOL REFERENCE =====\n"
                            "- run_command     \u2014 "
                            R"({"tool":"run_command","args":{"program":"<prog>","args":["<arg>"]}})"
                            "\n\n===== PATH FORMAT =====\n"
                            "File paths use Unix format, e.g. /home/user/Documents.\n\n"),
            std::string::npos);
  EXPECT_EQ(shell_only.find("- read_file"), std::string::npos);
  for (const char* section :
       {"===== EXAMPLES =====\nUser: ", "===== KEYBOARD SHORTCUTS",
        "Alt+Left = browser back | Win+Down = minimize\n\n===== ABSOLUTE RULES"})
    EXPECT_NE(shell_only.find(section), std::string::npos) << section;
  EXPECT_NE(
      shell_only.find("User: open the Documents folder\n<tool_call>\n"
                      R"({"tool": "open_path", "args": {"path": "/home/user/Documents"}})"
                      "\n</tool_call>\n[result: done]\nOpened Documents in File Explorer.\n\n"),
      std::string::npos);
  EXPECT_TRUE(shell_only.ends_with("NEVER press Ctrl+T before open_url."));

  const std::string all = agent_loop::tools_system_prompt("", kAll);
  EXPECT_TRUE(all.starts_with("\n\n===== AGENT MODE"));
  // Reference lines come category by category: Screen, UIControl, Clipboard,
  // FileRead, FileWrite, Browser, Shell.
  std::size_t last = 0;
  for (const char* line :
       {"- get_selected_text \u2014", "- insert_at_cursor \u2014", "- copy_to_clipboard \u2014",
        "- list_dir        \u2014", "- write_file      \u2014",
        "- open_url        \u2014 {\"tool\":\"open_url\"", "- open_path       \u2014",
        "- run_command     \u2014"}) {
    auto at = all.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GT(at, last) << line;
    last = at;
  }
}

TEST(CatalogueTest, TheFunctionCallingPromptHasADefaultBase) {
  const std::string prompt = agent_loop::function_calling_prompt("");
  EXPECT_TRUE(prompt.starts_with("You are a helpful AI assistant.\n\nYou are a desktop AI agent"));
  EXPECT_TRUE(prompt.ends_with(
      "brief one-line confirmation.\n\nFile paths use Unix format: /home/user/..."));
  EXPECT_TRUE(agent_loop::function_calling_prompt("Be brief.").starts_with("Be brief.\n\n"));
}

}  // namespace
