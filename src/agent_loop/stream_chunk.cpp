#include "agent_loop/stream_chunk.h"

#include <fmt/format.h>

namespace agent_loop {
namespace {

using base::json::Json;

// The value under `key` unless it is absent or null.
const Json* present(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  const Json* value = present(object, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string())
    return fail(fmt::format("invalid type: {}, expected a string at `{}`",
                            base::json::describe(*value), key));
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace

Result<StreamChunk> read_chunk(const Json& value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected a map", base::json::describe(value)));
  StreamChunk chunk;
  if (const Json* message = present(value, "message")) {
    if (!message->is_object())
      return fail(fmt::format("invalid type: {}, expected a map at `message`",
                              base::json::describe(*message)));
    ChunkMsg piece;
    piece.content = TRY(optional_string(*message, "content"));
    if (const Json* delta = present(*message, "tool_call_delta")) piece.tool_call_delta = *delta;
    chunk.message = std::move(piece);
  }
  if (const Json* done = present(value, "done")) {
    if (!done->is_boolean())
      return fail(fmt::format("invalid type: {}, expected a boolean at `done`",
                              base::json::describe(*done)));
    chunk.done = done->get<bool>();
  }
  chunk.error = TRY(optional_string(value, "error"));
  chunk.finish_reason = TRY(optional_string(value, "finish_reason"));
  return chunk;
}

}  // namespace agent_loop
