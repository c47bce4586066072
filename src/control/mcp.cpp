// The MCP handler and the screen tools' descriptors. Objects are
// nlohmann::json's sorted maps, so every key comes out in ascending byte
// order without any further step.
#include "control/mcp.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "control/engine.h"

namespace control::mcp {

namespace {

constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

Json described(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json choice(std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (auto value : values) list.push_back(value);
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}

Json plain(std::string_view type) { return Json{{"type", type}}; }

// The schema of each argument; one argument has one schema in every tool.
Json argument_schema(std::string_view name) {
  if (name == "purpose") return described("string", "A few words the user sees while you do this.");
  if (name == "risk")
    return described("boolean",
                     "True if this sends, posts, buys, pays, deletes, accepts terms, signs in, or "
                     "is otherwise hard to undo. The user is asked first.");
  if (name == "x") return described("integer", "Pixels from the left of the screenshot.");
  if (name == "y") return described("integer", "Pixels from the top.");
  if (name == "button") return choice({"left", "right", "middle"});
  if (name == "count") return described("integer", "2 for a double click, 3 for a triple click.");
  if (name == "from_x" || name == "from_y") return described("integer", "Start.");
  if (name == "to_x" || name == "to_y") return described("integer", "End.");
  if (name == "direction") return choice({"up", "down", "left", "right"});
  if (name == "amount") return described("integer", "Wheel notches, 1 to 20. Default 3.");
  if (name == "seconds") return described("number", "Up to 10.");
  return plain("string");  // text, keys, question
}

Json tool(std::string_view name, std::string_view description,
          std::initializer_list<std::string_view> arguments,
          std::initializer_list<std::string_view> required) {
  Json properties = Json::object();
  for (auto argument : arguments) properties[std::string(argument)] = argument_schema(argument);
  Json required_list = Json::array();
  for (auto argument : required) required_list.push_back(argument);
  return Json{{"name", name},
              {"description", description},
              {"inputSchema",
               {{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required_list)}}}};
}

Json initialize_result(const Json& message) {
  Json version = kDefaultProtocolVersion;
  if (auto params = message.find("params"); params != message.end() && params->is_object()) {
    if (auto asked = params->find("protocolVersion"); asked != params->end() && asked->is_string())
      version = *asked;
  }
  return Json{{"protocolVersion", std::move(version)},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", "tarvik-screen"}, {"version", "0.5.0"}}}};
}

Json call_result(const RunTool& run_tool, const Json& message) {
  std::string name;
  Json arguments = nullptr;
  if (auto params = message.find("params"); params != message.end() && params->is_object()) {
    if (auto given = params->find("name"); given != params->end() && given->is_string())
      name = given->get<std::string>();
    if (auto given = params->find("arguments"); given != params->end()) arguments = *given;
  }
  return run_tool(name, arguments);
}

}  // namespace

Json tool_list() {
  return Json::array({
      tool("screenshot",
           "See the screen. Do this first. Every action also returns a new screenshot.",
           {"purpose"}, {}),
      tool("click", "Click at a point.", {"x", "y", "button", "count", "purpose", "risk"},
           {"x", "y", "purpose"}),
      tool("move", "Move the pointer to a point, for example to reveal a hover menu.",
           {"x", "y", "purpose"}, {"x", "y", "purpose"}),
      tool("drag", "Drag with the left button from one point to another.",
           {"from_x", "from_y", "to_x", "to_y", "purpose", "risk"},
           {"from_x", "from_y", "to_x", "to_y", "purpose"}),
      tool("scroll", "Scroll at a point.", {"x", "y", "direction", "amount", "purpose"},
           {"x", "y", "direction", "purpose"}),
      tool("type", "Type text where the keyboard focus is. A line break presses Enter.",
           {"text", "purpose", "risk"}, {"text", "purpose"}),
      // The examples are the chords of this desktop: saving is Ctrl+S and
      // switching windows Alt+Tab here; cmd+ chords press Control.
      tool("key",
           "Press a key or shortcut on this computer, such as enter, ctrl+s, alt+tab or "
           "pagedown.",
           {"keys", "purpose", "risk"}, {"keys", "purpose"}),
      tool("wait", "Wait for something to load.", {"seconds", "purpose"}, {}),
      tool("ask_user", "Ask the user a yes or no question before going on.", {"question"},
           {"question"}),
  });
}

std::optional<Json> handle(const RunTool& run_tool, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || id->is_null()) return std::nullopt;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return std::nullopt;
  const auto& name = method->get_ref<const std::string&>();

  Json reply{{"jsonrpc", "2.0"}, {"id", *id}};
  if (name == "ping") {
    reply["result"] = Json::object();
  } else if (name == "initialize") {
    reply["result"] = initialize_result(message);
  } else if (name == "tools/list") {
    reply["result"] = Json{{"tools", tool_list()}};
  } else if (name == "tools/call") {
    reply["result"] = call_result(run_tool, message);
  } else {
    reply["error"] = Json{{"code", -32601}, {"message", "Method not found"}};
  }
  return reply;
}

std::string reply_text(const Json& reply, std::string_view request) {
  auto id = base::json::member_text(request, "id");
  if (!reply.is_object() || !reply.contains("id") || !id) return base::json::compact(reply);
  // Keys in the order compact writes them, the id's value as it came.
  std::string out = "{";
  for (const auto& [key, value] : reply.items()) {
    if (out.size() > 1) out.push_back(',');
    out += base::json::compact(Json(key));
    out.push_back(':');
    if (key == "id")
      out.append(*id);
    else
      out += base::json::compact(value);
  }
  out.push_back('}');
  return out;
}

std::optional<Json> handle(engine::Engine& engine, const Json& message) {
  return handle(
      [&engine](const std::string& name, const Json& arguments) {
        engine::Reply reply = engine.call(name, arguments);
        return Json{{"content", std::move(reply.content)}, {"isError", reply.is_error}};
      },
      message);
}

Handler handler_for(std::shared_ptr<engine::Engine> engine) {
  return [engine = std::move(engine)](const Json& message) { return handle(*engine, message); };
}

}  // namespace control::mcp
