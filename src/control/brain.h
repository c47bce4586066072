// The hosted model as the driver of an Act-mode task: the chat-completions
// request with the screen tools as functions on a 0 to 1000 coordinate
// scale, the reply (streamed or whole) read into text and calls, and the
// loop that shows the model the screen, runs each call it makes through the
// action engine and answers it with the result and a fresh screenshot until
// the model replies without calling anything.
//
// Everything here blocks the calling worker thread (the task's own thread);
// never call it on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "providers/model_stream.h"

namespace history {
struct AuditEntry;
}

namespace control {

struct Task;
struct Earlier;
class ControlUi;
namespace engine {
class Engine;
struct Reply;
}  // namespace engine

namespace brain {

using base::json::Json;

// One function call of a reply.
struct Call {
  std::string id;
  std::string name;
  std::string arguments;  // the argument JSON text exactly as assembled
  bool operator==(const Call&) const = default;
};

// One reply of the model.
struct Turn {
  std::string text;  // all content text, in arrival order
  std::vector<Call> calls;
  bool operator==(const Turn&) const = default;
};

// How long one request may take and how much it may bring back.
struct Limits {
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  // The whole exchange, sending and reading.
  std::chrono::milliseconds whole = std::chrono::seconds(90);
  // The longest silence of the service once the request is sent: the one
  // limit every model stream obeys.
  std::chrono::milliseconds idle = providers::silence_limit();
  // The pause before the one retry after "429 Too Many Requests".
  std::chrono::milliseconds retry_pause = std::chrono::seconds(3);
  // The largest reply body kept.
  std::size_t max_body = 16u << 20;
};

// The hosted model service: where to send chat completions and how to get
// the bearer token. The token is asked for before every request (the
// account keeps it cached and renews it), since a task can outlive one.
struct Managed {
  std::string url;  // the service's base address + "/chat/completions"
  std::function<Result<std::string>()> token;
  Limits limits{};

  // Posts the conversation and the tool list and reads the reply. A cancel
  // ends the exchange at once, the pause before the retry included (the
  // answer is then an error the caller drops).
  Result<Turn> complete(const Json& messages, const Json& tools,
                        const base::CancelToken* cancel = nullptr) const;
};

// The screen tools as chat functions, coordinates on the 0 to 1000 scale.
Json functions();

// The request body of one `complete`.
Json request_body(const Json& messages, const Json& tools);

// A reply body (a stream of "data:" lines or one JSON value) as a turn, or
// the sentence that says why it cannot be read.
Result<Turn> read_turn(std::string_view body);

// The reply's bytes as UTF-8 text: the charset of the Content-Type header
// (UTF-8 when none or unknown), overridden by a byte-order mark, which is
// removed; malformed sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// The system prompt of the hosted model.
std::string system_prompt();

// The most requests one task makes.
inline constexpr std::uint32_t kRequestLimit = 80;

// Drives the task until the model replies without calling a function:
// answers that reply (trimmed), the empty text when the task ended or was
// stopped, or the sentence that says why the loop failed. Records each
// action the engine ran as it ends (history::record_tool_run: its audit line
// at once, and the record in `audit`).
Result<std::string> run(const Managed& model, std::string request, engine::Engine& engine,
                        ControlUi& ui, std::vector<history::AuditEntry>& audit);

// What one call came to.
struct Step {
  std::string text;
  std::optional<std::string> screenshot;  // a data URL
  bool failed = false;
};

// Runs one call through the engine, with its events and audit record.
Step perform(engine::Engine& engine, ControlUi& ui, const Call& call,
             std::vector<history::AuditEntry>& audit);

// Converts the coordinate members of an argument object from the 0 to 1000
// scale to pixels of a width by height screenshot, in place; the sentence
// naming the first bad member otherwise.
std::optional<std::string> to_pixels(Json& arguments, std::uint32_t width, std::uint32_t height);

// The text of an engine reply's content (its pixel hint dropped when it
// carries an image) and the image as a data URL.
std::pair<std::string, std::optional<std::string>> split(const Json& content);

// A user message of a text and a screenshot.
Json with_screenshot(std::string_view text, std::string_view url);

// Replaces the image of every message but the two newest that have one.
void drop_old_screenshots(Json& conversation);

}  // namespace brain

// The task text for the hosted model: the prompt, the earlier chat and the
// screen context.
std::string managed_request(const Task& task);

// The last six turns of the earlier chat as a block that opens with a blank
// line; empty when there is no history.
std::string earlier_chat(const std::vector<Earlier>& history);

}  // namespace control
