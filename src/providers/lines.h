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

}  // namespace providers
