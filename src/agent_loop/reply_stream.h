// Reading one streamed model reply of an agent turn: the body cut into
// lines, each line turned into the common chunk by the provider layer, the
// reply text shown on the overlay while it grows (up to the start of a
// text-protocol tool call), the pieces of a native tool call collected, and
// the decision when the reply is over. Also the request that opens such a
// stream, with the one idle limit every wait of a turn's stream obeys. Runs
// on the turn's task; never on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/text_protocol.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "config/config.h"
#include "providers/lines.h"
#include "providers/model_stream.h"

namespace agent_loop {

struct ChunkMsg;

// Sends an event to every window (failures are the sender's business).
using Emit = std::function<void(std::string_view event, const base::json::Json& payload)>;

// What one reply gathered, handed back to the iteration.
struct ReplyState {
  std::string text;       // the reply text as received
  std::size_t shown = 0;  // bytes of `text` already sent as "ai-chunk"
  bool something_shown = false;
  std::optional<ToolCallParsed> text_call;  // a complete text-protocol call
  std::string native_id;
  std::string native_name;
  std::string native_arguments;
  bool native_seen = false;
  // The reply grew past `kLongestReply` and was stopped there: what arrived
  // before the piece that would have passed it is kept, and no call of it
  // runs.
  bool too_long = false;
  // The stream ended before the reply did (it broke, or the server fell
  // silent past the limit), and the page was told so; the iteration goes on
  // with what arrived.
  bool cut_short = false;
  // The program closing stopped the reply: what arrived is kept, no call of
  // it runs.
  bool stopped = false;
};

// The most one turn's model may bring (every reply's text and native
// calls' names and arguments together, all of which the turn's conversation
// may keep), as for an outside agent's reply and an Ask answer.
inline constexpr std::size_t kLongestReply = 16u << 20;
// What the page and the history are told of a reply stopped at that size.
inline constexpr std::string_view kReplyTooLong = "The answer was too long and was stopped.";

// Handles the lines of one reply in arrival order; the reply is over once
// `take_line` answers false.
class ReplyReader {
 public:
  // `room` is what the turn has left of `kLongestReply`.
  ReplyReader(std::string provider, Emit emit, std::size_t room = kLongestReply);
  // One line of the body (trailing CR already gone, UTF-8 not yet checked).
  bool take_line(std::string_view raw_line);
  const ReplyState& state() const { return state_; }
  // The reply as gathered; half an emoji still held back is shown first (as
  // U+FFFD).
  ReplyState take();

 private:
  bool take_chunk(const base::json::Json& value);
  // Whether this piece would take the reply past its room.
  bool adds_past_limit(const ChunkMsg& message) const;

  std::string provider_;
  Emit emit_;
  std::size_t room_;
  ReplyState state_;
  // Halves of an emoji that a server split between two events, joined.
  providers::SurrogateJoiner joiner_;
  std::size_t open_tag_ = std::string::npos;  // where the first <tool_call> begins
  bool tag_read_ = false;                     // the tagged call was tried
};

// How a stream that was accepted ended.
enum class StreamEnd {
  kFinished,  // the body ended, or the reader said the reply was over
  kIdle,      // nothing arrived within the idle limit
  kBroken,    // the body failed while being read
  kStopped,   // `StreamLimits::stop` fired (the program is closing)
};

struct StreamLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  // The silence limit every model stream obeys.
  std::chrono::milliseconds idle = providers::silence_limit();
  // The program closing: the request ends at once.
  const base::CancelToken* stop = nullptr;
};

// Sends one model request and hands every complete line of an accepted
// reply to `on_line` (on the HTTP engine thread) until it answers false. A
// last line without its line feed is not handed on. Fails with the
// provider's error text when the request is refused or cannot be sent; an
// accepted reply answers how it ended, and `detail` is the sentence that
// says why it broke.
Result<StreamEnd> stream_lines(const config::AppConfig& settings,
                               const std::vector<base::json::Json>& messages,
                               const std::optional<std::vector<base::json::Json>>& tools,
                               bool force_tools,
                               const std::function<bool(std::string_view)>& on_line,
                               const StreamLimits& limits, std::string* detail = nullptr);

// Requests and reads one reply of the turn, stopped (`too_long`) past `room`
// bytes: the reply state, or the request's error text. A stream that breaks
// or falls silent past the limit tells the page so ("ai-error") and counts as
// `cut_short`.
Result<ReplyState> request_reply(const config::AppConfig& settings,
                                 const std::vector<base::json::Json>& messages,
                                 const std::optional<std::vector<base::json::Json>>& tools,
                                 bool force_tools, const Emit& emit, const StreamLimits& limits,
                                 std::size_t room = kLongestReply);

}  // namespace agent_loop
