// What one complete line of a model's answer stream means for the overlay:
// a piece of text, the end, an error the service reports inside the stream,
// or nothing. One reader per wire format: OpenAI-kind server-sent events
// (Groq, OpenAI, the hosted service), Anthropic's message events, and
// Ollama's newline-delimited JSON. Lines arrive whole and as valid UTF-8.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace providers {

struct LineEvent {
  enum class Kind { kNothing, kText, kDone, kError };
  Kind kind = Kind::kNothing;
  // The piece of text, or the error's message. The end may carry a last
  // piece too (Ollama's final line can hold both).
  std::string text;

  bool operator==(const LineEvent&) const = default;
};

LineEvent read_openai_line(std::string_view line);
LineEvent read_anthropic_line(std::string_view line);
LineEvent read_ollama_line(std::string_view line);

using LineReader = LineEvent (*)(std::string_view line);

// Whether a line holds a UTF-16 surrogate escape ("\ud83d"), a whole pair
// or half of one. A reader that parses lines fully (where a half becomes
// U+FFFD) reads such a line's text with the readers above instead, which
// keep a half for the joiner below.
bool has_surrogate_escape(std::string_view line);

// Joins the pieces of one answer's text as they arrive. A server may cut an
// emoji between two events, each holding one UTF-16 surrogate escape: the
// line readers keep such a half in its three-byte form, and here a high half
// that ends one piece is held back and joined with the low half that starts
// the next. Any half left alone becomes U+FFFD, so what leaves is valid
// UTF-8. One per answer; one thread at a time.
class SurrogateJoiner {
 public:
  // The piece as it may be shown (a held-back half excepted).
  std::string take(std::string_view piece);
  // At the end of the answer: what was held back, as U+FFFD (or nothing).
  std::string finish();

 private:
  char32_t held_ = 0;  // a high half waiting for its partner, or 0
};

}  // namespace providers
