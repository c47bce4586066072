// The MCP handler, byte for byte: each message in, the exact compact reply
// out (or none), with a recording stand-in for the engine so that what each
// "tools/call" hands on is visible too.
#include "control/mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using control::mcp::Json;

struct Recorded {
  std::vector<std::pair<std::string, Json>> calls;
  control::mcp::RunTool runner() {
    return [this](const std::string& name, const Json& arguments) {
      calls.emplace_back(name, arguments);
      return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "line\none"}}})},
                  {"isError", name.empty()}};
    };
  }
};

// The reply as the transports write it, or "(none)".
std::string answer(Recorded& recorded, std::string_view message) {
  auto parsed = base::json::parse_strict(message);
  EXPECT_TRUE(parsed.has_value()) << message;
  auto reply = control::mcp::handle(recorded.runner(), parsed.value_or(nullptr));
  return reply ? base::json::compact(*reply) : "(none)";
}

TEST(McpHandler, AnswersEachMessageExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"7","method":"ping","params":{"x":1}})",
       R"({"id":"7","jsonrpc":"2.0","result":{}})"},
      {R"({"id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"","method":"ping"})", R"({"id":"","jsonrpc":"2.0","result":{}})"},
      {R"({"id":false,"method":"ping"})", R"({"id":false,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})",
       R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", "(none)"},
      {R"({"method":"notifications/initialized"})", "(none)"},
      {R"({"id":3,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5})", "(none)"},
      {R"({"id":5,"method":7})", "(none)"},
      {R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])", "(none)"},
      {"42", "(none)"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"tarvik-screen","version":"0.5.0"}}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tarvik-screen","version":"0.5.0"}}})"},
      {R"({"id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tarvik-screen","version":"0.5.0"}}})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"click","arguments":{"x":1,"y":2}}})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"line\none","type":"text"}],"isError":false}})"},
      {R"({"id":9,"method":"tools/call"})",
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"line\none","type":"text"}],"isError":true}})"},
      {R"({"method":"tools/call","params":{"name":"click"}})", "(none)"},
  };
  for (const auto& [message, expected] : cases) {
    Recorded recorded;
    EXPECT_EQ(answer(recorded, message), expected) << message;
  }
}

TEST(McpHandler, HandsToolCallsOnUnchanged) {
  Recorded recorded;
  answer(recorded,
         R"({"id":1,"method":"tools/call","params":{"name":"wait","arguments":[1,"a"]}})");
  answer(recorded, R"({"id":2,"method":"tools/call","params":{"name":5,"arguments":{"x":1.5}}})");
  answer(recorded, R"({"id":3,"method":"tools/call","params":"click"})");
  answer(recorded, R"({"method":"tools/call","params":{"name":"click"}})");
  ASSERT_EQ(recorded.calls.size(), 3u);
  EXPECT_EQ(recorded.calls[0].first, "wait");
  EXPECT_EQ(base::json::compact(recorded.calls[0].second), R"([1,"a"])");
  EXPECT_EQ(recorded.calls[1].first, "");
  EXPECT_EQ(base::json::compact(recorded.calls[1].second), R"({"x":1.5})");
  EXPECT_EQ(recorded.calls[2].first, "");
  EXPECT_TRUE(recorded.calls[2].second.is_null());
}

TEST(McpHandler, ListsTheNineToolsWithSortedCompactSchemas) {
  Recorded recorded;
  std::string reply = answer(recorded, R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  auto parsed = base::json::parse_strict(reply);
  ASSERT_TRUE(parsed);
  const Json& tools = (*parsed)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"screenshot", "click", "move", "drag", "scroll",
                                             "type", "key", "wait", "ask_user"}));
  // Two whole descriptors, byte for byte: the smallest, and one with an enum
  // and the risk flag.
  EXPECT_EQ(
      base::json::compact(tools[0]),
      R"({"description":"See the screen. Do this first. Every action also returns a new screenshot.","inputSchema":{"properties":{"purpose":{"description":"A few words the user sees while you do this.","type":"string"}},"required":[],"type":"object"},"name":"screenshot"})");
  EXPECT_EQ(
      base::json::compact(tools[1]),
      R"({"description":"Click at a point.","inputSchema":{"properties":{"button":{"enum":["left","right","middle"],"type":"string"},"count":{"description":"2 for a double click, 3 for a triple click.","type":"integer"},"purpose":{"description":"A few words the user sees while you do this.","type":"string"},"risk":{"description":"True if this sends, posts, buys, pays, deletes, accepts terms, signs in, or is otherwise hard to undo. The user is asked first.","type":"boolean"},"x":{"description":"Pixels from the left of the screenshot.","type":"integer"},"y":{"description":"Pixels from the top.","type":"integer"}},"required":["x","y","purpose"],"type":"object"},"name":"click"})");
  // Required lists keep their order; only four tools offer `risk`.
  std::vector<std::string> risky;
  for (const auto& tool : tools) {
    if (tool["inputSchema"]["properties"].contains("risk")) risky.push_back(tool["name"]);
  }
  EXPECT_EQ(risky, (std::vector<std::string>{"click", "drag", "type", "key"}));
  EXPECT_EQ(base::json::compact(tools[3]["inputSchema"]["required"]),
            R"(["from_x","from_y","to_x","to_y","purpose"])");
  EXPECT_EQ(base::json::compact(tools[4]["inputSchema"]["properties"]["direction"]),
            R"({"enum":["up","down","left","right"],"type":"string"})");
  EXPECT_EQ(base::json::compact(tools[7]["inputSchema"]["required"]), "[]");
  EXPECT_EQ(
      base::json::compact(tools[8]["inputSchema"]),
      R"({"properties":{"question":{"type":"string"}},"required":["question"],"type":"object"})");
  EXPECT_EQ(
      tools[6]["description"],
      "Press a key or shortcut on this computer, such as enter, ctrl+s, alt+tab or pagedown.");
  EXPECT_TRUE(recorded.calls.empty());
}

}  // namespace
