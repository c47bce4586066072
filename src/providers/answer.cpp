#include "providers/answer.h"

#include <fmt/format.h>

#include "app/state.h"
#include "history/history.h"
#include "providers/errors.h"
#include "providers/text.h"

namespace providers {
namespace {

constexpr std::size_t kLongestLine = 1u << 20;

// The wording of an error the service reported inside the stream.
std::string in_stream_error(Target target, const std::string& message) {
  if (target == Target::kHosted) return plain_stream_error(message);
  return reported_error(message);
}

}  // namespace

AnswerReader::AnswerReader(shell::App& app, LineReader reader, Target target)
    : app_(app), reader_(reader), target_(target), splitter_(kLongestLine) {}

bool AnswerReader::feed(std::string_view piece) {
  if (state_ != State::kReading) return false;
  bool going = splitter_.feed(piece, [this](std::string_view line) { return take_line(line); });
  if (!going && state_ == State::kReading) {
    state_ = State::kFailed;
    error_ = failure_sentence(StreamFailure::kLineTooLong, target_);
    app_.emit("ai-error", error_);
  }
  return state_ == State::kReading;
}

void AnswerReader::body_ended() {
  if (state_ == State::kReading) add_text(joiner_.finish());
}

bool AnswerReader::add_text(std::string_view piece) {
  if (piece.empty()) return true;
  if (answer_.size() + piece.size() > kLongestAnswer) {
    state_ = State::kFailed;
    error_ = "The answer was too long and was stopped.";
    app_.emit("ai-error", error_);
    return false;
  }
  app_.emit("ai-chunk", piece);
  answer_ += piece;
  return true;
}

bool AnswerReader::take_line(std::string_view line) {
  LineEvent event = text::is_valid_utf8(line) ? reader_(line) : reader_(text::valid_utf8(line));
  using Kind = LineEvent::Kind;
  if (event.kind == Kind::kError) {
    state_ = State::kFailed;
    error_ = in_stream_error(target_, event.text);
    app_.emit("ai-error", error_);
    return false;
  }
  if (!add_text(joiner_.take(event.text))) return false;
  if (event.kind == Kind::kDone) {
    if (!add_text(joiner_.finish())) return false;
    state_ = State::kDone;
    return false;
  }
  return true;
}

namespace {

history::SessionEntry exchange_entry(const Turn& turn, std::string answer) {
  return history::SessionEntry{
      .id = history::new_session_id(),
      .timestamp = history::now_iso(),
      .content_type = turn.content_type,
      .context_preview = turn.context_preview,
      .query = turn.query,
      .response = std::move(answer),
      .tool_calls = {},
  };
}

}  // namespace

Status stream_answer(shell::App& app, const base::http::Request& request, LineReader line_reader,
                     Target target, const Turn& turn, std::uint64_t history_limit) {
  base::http::Request limited = request;
  limited.idle_timeout = silence_limit();
  AnswerReader reader(app, line_reader, target);
  bool head_seen = false;
  auto outcome = base::http::stream(
      limited,
      base::http::StreamHandlers{
          .on_head = [&](long, const std::vector<base::http::Header>&) { head_seen = true; },
          .on_data = [&](std::string_view piece) { return reader.feed(piece); },
      },
      turn.stop);
  if (reader.state() == AnswerReader::State::kFailed) return fail(reader.error());
  // The program closing: what the user was shown is kept, and says it was
  // cut short, through the same end as a finished answer.
  if (!outcome && outcome.error().kind == base::http::Failure::Kind::kCancelled &&
      reader.state() == AnswerReader::State::kReading) {
    std::string shown = reader.answer();
    std::string sentence(app::kCutShortAtExit);
    history::end_turn(
        exchange_entry(turn, shown.empty() ? sentence : shown + "\n\n" + sentence), history_limit,
        [&app](std::string_view event, const base::json::Json& payload) {
          app.emit(event, payload);
        },
        sentence);
    return fail(sentence);
  }
  if (!outcome && reader.state() == AnswerReader::State::kReading) {
    // What was shown stays on the page, as for every answer cut short.
    const base::http::Failure& failure = outcome.error();
    return fail(failure_sentence(failure_of(failure, head_seen), target, failure.detail));
  }
  if (outcome && !outcome->ok()) {
    long status = outcome->status;
    std::string body = text::valid_utf8(outcome->body);
    std::string sentence;
    switch (target) {
      case Target::kHosted:
        sentence = plain_error(static_cast<std::uint16_t>(status), body);
        break;
      case Target::kProvider:
        sentence = refusal_sentence(status, body);
        break;
      case Target::kLocal:
        app.emit("ai-error", fmt::format("HTTP {}: {}", status_text(status), shown_body(body)));
        return fail(fmt::format("HTTP {}", status_text(status)));
    }
    app.emit("ai-error", sentence);
    return fail(sentence);
  }
  // The end of the answer, or the end of the body without one: a partial
  // last line is not read.
  reader.body_ended();
  if (reader.state() == AnswerReader::State::kFailed) return fail(reader.error());
  // A reply whose lines held no text (a format the readers do not know, a
  // body compressed without being asked) is no answer: said, not saved.
  if (reader.answer().empty()) {
    std::string sentence = failure_sentence(StreamFailure::kUnreadable, target);
    app.emit("ai-error", sentence);
    return fail(sentence);
  }
  history::end_turn(
      exchange_entry(turn, reader.answer()), history_limit,
      [&app](std::string_view event, const base::json::Json& payload) { app.emit(event, payload); });
  return {};
}

}  // namespace providers
