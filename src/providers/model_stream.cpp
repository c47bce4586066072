#include "providers/model_stream.h"

#include <fmt/format.h>

#include <atomic>

#include "providers/errors.h"

namespace providers {
namespace {

std::atomic<std::int64_t> limit_ms{std::chrono::milliseconds(kSilenceLimit).count()};

// The limit as a sentence says it: whole seconds, or milliseconds below one.
std::string spoken(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    auto seconds = limit.count() / 1000;
    return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
  }
  return fmt::format("{} ms", limit.count());
}

}  // namespace

std::chrono::milliseconds silence_limit() { return std::chrono::milliseconds(limit_ms.load()); }

void set_silence_limit(std::chrono::milliseconds limit) { limit_ms.store(limit.count()); }

std::string silence_sentence(std::chrono::milliseconds limit) {
  return fmt::format(
      "Nothing arrived for {}, so the reply was stopped. Check your connection and try again.",
      spoken(limit));
}

StreamFailure failure_of(const base::http::Failure& failure, bool head_seen) {
  if (failure.kind == base::http::Failure::Kind::kIdle) return StreamFailure::kSilent;
  return head_seen ? StreamFailure::kCutOff : StreamFailure::kUnreachable;
}

std::string failure_sentence(StreamFailure failure, Target target, std::string_view detail) {
  switch (failure) {
    case StreamFailure::kUnreachable:
      if (target == Target::kHosted)
        return "Could not reach Tarvik's server. Check your connection.";
      return "Connection error: " + shown_body(detail);
    case StreamFailure::kCutOff:
      return "The reply was cut off. Try again.";
    case StreamFailure::kSilent:
      return silence_sentence(silence_limit());
    case StreamFailure::kUnreadable:
      return "The model's reply could not be read.";
    case StreamFailure::kLineTooLong:
      return "The reply could not be read: one of its lines was too long.";
  }
  return "The reply was cut off. Try again.";
}

std::string list_failure(const base::http::Failure& failure, Target target) {
  if (failure.kind == base::http::Failure::Kind::kIdle)
    return failure_sentence(StreamFailure::kSilent, target);
  if (target == Target::kHosted) return failure_sentence(StreamFailure::kUnreachable, target);
  return shown_body(failure.detail);
}

}  // namespace providers
