// How refused HTTP answers become the user's sentences: the status with its
// standard reason phrase ("429 Too Many Requests"), the hosted service's
// plain wording that never lets model or vendor names, addresses, markup or
// raw JSON through, and the "error.message" that OpenAI-style services put
// in a refusal. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace providers {

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "404 Not Found": the number, a space and the reason phrase.
std::string status_text(long status);

// One short sentence for a refused request to the hosted service.
std::string plain_error(std::uint16_t status, std::string_view body);

// The wording of an error the hosted service reports inside a stream: the
// message when it is plain, else the sentence for an unavailable service.
std::string plain_stream_error(std::string_view message);

// The server's own message in a JSON body: error.message, else "error"
// when it is a string. Only the first 64 KiB of a body are read for it.
std::optional<std::string> server_message(std::string_view body);

// The string at error.message of a JSON body, if there is one. Only the
// first 64 KiB of a body are read for it.
std::optional<std::string> error_message(std::string_view body);

// The one rule for outside text in a failure sentence (a body, a server's
// message, a client's description): made printable as base::text::printable
// makes it (no control, escape or bidirectional formatting characters, one
// line), whole when that is short, else its first 4 KiB cut between
// characters and followed by "…".
std::string shown_body(std::string_view body);

// An error a provider other than the hosted service reported inside its
// stream, as the user reads it: quoted as shown_body quotes it, or "The
// model reported an error." when that leaves nothing.
std::string reported_error(std::string_view message);

// The refusal sentence of the OpenAI-kind and Anthropic overlay streams:
// error.message when the body has one, else "HTTP {status}: {body}", each
// as shown_body quotes it.
std::string refusal_sentence(long status, std::string_view body);

}  // namespace providers
