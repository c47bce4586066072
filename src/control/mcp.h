// The screen tools as an MCP server, independent of how the messages travel:
// the nine tools with their input schemas, and the handler that turns one
// decoded JSON-RPC message into its reply (or none). The handler keeps no
// state between messages; every message is judged on its own, so a
// "tools/call" is served whether or not an "initialize" came first.
//
// Any thread may call these. A "tools/call" waits for the action engine,
// which can take long (a question to the user, a glide and its settling).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace control::engine {
class Engine;
}

namespace control::mcp {

using base::json::Json;

// The nine screen tools, {description, inputSchema, name} each, in the order
// they are offered. A fresh value on every call.
Json tool_list();

// Runs one screen tool by name with its arguments (any JSON value, null when
// absent) and answers the MCP tool result {"content": [...], "isError": b}.
using RunTool = std::function<Json(const std::string& name, const Json& arguments)>;

// One decoded message in, the reply to write out, or nothing when no reply
// is due (a notification, a null id, no method name, a batch array).
// Objects come out with their keys in ascending byte order; write them with
// base::json::compact.
std::optional<Json> handle(const RunTool& run_tool, const Json& message);

// The text a transport writes for `reply`, the answer to the message whose
// text was `request`: the compact form, with the id written exactly as the
// request wrote it, since reading it may have changed it (an integer beyond
// 64 bits, a string with half a surrogate pair, a number's own spelling).
std::string reply_text(const Json& reply, std::string_view request);

// The same with every "tools/call" passed to the task's action engine
// (`Engine::call`), its reply passed on whatever it says.
std::optional<Json> handle(engine::Engine& engine, const Json& message);

// What a transport hands each decoded message to: `handle` bound to the
// task's engine, or anything that answers like it.
using Handler = std::function<std::optional<Json>(const Json& message)>;

// `handle` bound to the task's engine, which it keeps alive.
Handler handler_for(std::shared_ptr<engine::Engine> engine);

}  // namespace control::mcp
