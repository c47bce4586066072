// One overlay answer streamed to the windows: the request goes out, every
// complete line of the reply is read as its wire format says, each piece of
// text leaves at once as "ai-chunk", the end as "ai-done", a failure as
// "ai-error" where the service refused or reported one, or sent nothing
// readable; a finished answer is saved in the history before its "ai-done"
// (history::end_turn). The bytes are split into lines on the HTTP engine
// thread and the events leave from there (emitting only queues them), so a
// slow page never stalls the transfer. Any thread but the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "providers/lines.h"
#include "providers/model_stream.h"
#include "shell/app.h"

namespace providers {

// One overlay turn as the provider streams receive it.
struct Turn {
  std::string question;  // the user turn as it goes to the model
  std::string model;
  std::vector<base::json::Json> history;  // earlier messages, {role, content}
  std::string query;                      // saved in the history entry
  std::string content_type;               // saved in the history entry
  std::string context_preview;            // saved in the history entry
  std::optional<std::string> system;
  std::optional<std::vector<std::string>> images;  // base64 JPEG, no prefix
  // The program closing: the stream ends at once, and what was shown is
  // saved, marked as cut short (`app::kCutShortAtExit`).
  const base::CancelToken* stop = nullptr;
};

// The longest answer kept; a reply that grows past it is stopped.
inline constexpr std::size_t kLongestAnswer = 16u << 20;

// Reads the reply's bytes as they arrive: splits them into lines, repairs
// each whole line's UTF-8, interprets it and emits what it means. Used on
// one thread at a time (the HTTP engine thread during a transfer).
class AnswerReader {
 public:
  enum class State { kReading, kDone, kFailed };

  AnswerReader(shell::App& app, LineReader reader, Target target);

  // Feeds one received piece; false once the answer ended or failed, so the
  // transfer stops.
  bool feed(std::string_view piece);
  // The body ended without the answer's end: a surrogate half still held
  // back is shown (as U+FFFD).
  void body_ended();

  State state() const { return state_; }
  const std::string& answer() const { return answer_; }
  // The failure sentence, once failed.
  const std::string& error() const { return error_; }

 private:
  bool take_line(std::string_view line);
  // Shows and keeps a piece of text; false (failed) when the answer would
  // pass its longest.
  bool add_text(std::string_view piece);

  shell::App& app_;
  LineReader reader_;
  Target target_;
  base::http::LineSplitter splitter_;
  SurrogateJoiner joiner_;
  std::string answer_;
  std::string error_;
  State state_ = State::kReading;
};

// Sends `request` and streams its answer (see the file comment), with the
// silence limit every model stream obeys. Succeeds when the answer ended
// normally with some text, else fails with the user's sentence: one
// wording per kind of failure (model_stream.h), whichever provider served
// it; an answer that ended with nothing readable in it fails too, and is
// not saved.
Status stream_answer(shell::App& app, const base::http::Request& request, LineReader reader,
                     Target target, const Turn& turn, std::uint64_t history_limit);

}  // namespace providers
