// The one chunk format every provider's stream is turned into for the agent
// loop: {message {content, tool_call_delta}, done, error, finish_reason}.
// Every key is optional; a missing key and null mean the same; unknown keys
// are ignored. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace agent_loop {

// A piece of the reply.
struct ChunkMsg {
  std::optional<std::string> content;               // a piece of reply text
  std::optional<base::json::Json> tool_call_delta;  // the provider's tool-call element, whole

  bool operator==(const ChunkMsg&) const = default;
};

struct StreamChunk {
  std::optional<ChunkMsg> message;
  std::optional<bool> done;                  // true when the reply is complete
  std::optional<std::string> error;          // an error reported inside the stream
  std::optional<std::string> finish_reason;  // "tool_calls" when it stopped to call tools

  bool operator==(const StreamChunk&) const = default;
};

// Reads a chunk; a key of another type than its own makes the chunk
// unreadable (the reader's sentence says which).
Result<StreamChunk> read_chunk(const base::json::Json& value);

}  // namespace agent_loop
