// The rules every stream and list from a model obeys, whichever provider
// serves it and whoever reads it (an overlay answer, the built-in
// assistant's replies and its screen description, Act's hosted model, the
// model lists): one limit on how long a server may stay silent, and one
// sentence for each kind of failure. Any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/http.h"

namespace providers {

// Whose wording a failure gets: the hosted service's plain sentences, a key
// provider's own message, or the local server's status.
enum class Target { kHosted, kProvider, kLocal };

// The longest a model's server may send nothing, before its answer begins
// or between two pieces of it: long enough for a local model to load and a
// reasoning model to think, short enough that a connection lost to sleep or
// a network change frees the overlay within a minute.
inline constexpr std::chrono::seconds kSilenceLimit{60};

// The limit in force: kSilenceLimit, unless the test tool or a test
// shortened it (`set_silence_limit`).
std::chrono::milliseconds silence_limit();
void set_silence_limit(std::chrono::milliseconds limit);

// How a model's stream or list failed, as the user is told.
enum class StreamFailure {
  kUnreachable,  // no answer began: the request could not be sent or taken
  kCutOff,       // the body broke after the answer began
  kSilent,       // nothing arrived within the silence limit
  kUnreadable,   // the reply ended and nothing in it could be read
  kLineTooLong,  // a line of the reply passed the longest line read
};

// What the user is told when a server stayed silent past `limit`.
std::string silence_sentence(std::chrono::milliseconds limit);

// The kind of a transfer that ended without a response; `head_seen` says
// whether the answer's status line had arrived.
StreamFailure failure_of(const base::http::Failure& failure, bool head_seen);

// The sentence for a failure of that kind (a silence past the limit in
// force). `detail` is the HTTP client's
// description, quoted (as "Connection error: {detail}") only where the
// request to a provider other than the hosted service could not be sent.
std::string failure_sentence(StreamFailure failure, Target target, std::string_view detail = {});

// The sentence for a model list that could not be fetched: the silence
// limit's sentence, the hosted service's unreachable sentence, else the HTTP
// client's own description.
std::string list_failure(const base::http::Failure& failure, Target target);

}  // namespace providers
