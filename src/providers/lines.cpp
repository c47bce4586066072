#include "providers/lines.h"

#include "base/json.h"
#include "base/text.h"
#include "providers/json_scan.h"
#include "providers/text.h"

namespace providers {
namespace {

using base::json::Json;
using Kind = LineEvent::Kind;
using scan::Scanner;

constexpr std::string_view kDataPrefix = "data: ";

// The payload of a "data: " line, or nothing for any other line.
bool data_payload(std::string_view line, std::string_view& payload) {
  line = text::trim(line);
  if (line.size() < kDataPrefix.size() || !text::starts_with(line, kDataPrefix)) return false;
  payload = line.substr(kDataPrefix.size());
  return true;
}

// The message of the error a line reports: error.message, or "error" itself
// when it is a string. Errors are rare, so this builds the whole document.
std::string error_message_of(std::string_view json) {
  auto read = base::json::parse_bounded(json);
  if (!read || !read->is_object()) return {};
  const Json& parsed = *read;
  auto error = parsed.find("error");
  if (error == parsed.end()) return {};
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object())
    if (auto message = error->find("message"); message != error->end() && message->is_string())
      return message->get<std::string>();
  return {};
}

}  // namespace

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The surrogate half encoded at `at` (0xED 0xA0-0xBF 0x80-0xBF), or 0.
char32_t surrogate_at(std::string_view text, std::size_t at) {
  if (at + 3 > text.size() || static_cast<unsigned char>(text[at]) != 0xED) return 0;
  auto second = static_cast<unsigned char>(text[at + 1]);
  auto third = static_cast<unsigned char>(text[at + 2]);
  if (second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) return 0;
  return 0xD000 | ((second & 0x3F) << 6) | (third & 0x3F);
}

bool is_high(char32_t half) { return half >= 0xD800 && half <= 0xDBFF; }

}  // namespace

bool has_surrogate_escape(std::string_view line) {
  for (auto at = line.find("\\u"); at != std::string_view::npos; at = line.find("\\u", at + 2)) {
    if (at + 3 >= line.size() || (line[at + 2] != 'd' && line[at + 2] != 'D')) continue;
    char next = line[at + 3];
    if ((next >= '8' && next <= '9') || (next >= 'a' && next <= 'f') ||
        (next >= 'A' && next <= 'F'))
      return true;
  }
  return false;
}

std::string SurrogateJoiner::take(std::string_view piece) {
  // A line with no text (a blank line between events) comes between halves.
  if (piece.empty()) return {};
  std::string out;
  std::size_t at = 0;
  if (held_ != 0) {
    char32_t low = surrogate_at(piece, 0);
    if (low != 0 && !is_high(low)) {
      base::text::append_utf8(out, 0x10000 + ((held_ - 0xD800) << 10) + (low - 0xDC00));
      at = 3;
    } else {
      out += kReplacement;
    }
    held_ = 0;
  }
  // Valid UTF-8 never holds 0xED followed by 0xA0 or more: each such triple
  // is a half.
  for (std::size_t next = piece.find('\xED', at); next != std::string_view::npos;
       next = piece.find('\xED', at)) {
    char32_t half = surrogate_at(piece, next);
    if (half == 0) {
      next += 1;
      out.append(piece.substr(at, next - at));
      at = next;
      continue;
    }
    out.append(piece.substr(at, next - at));
    at = next + 3;
    if (is_high(half) && at == piece.size()) {
      held_ = half;
      return out;
    }
    out += kReplacement;
  }
  out.append(piece.substr(at));
  return out;
}

std::string SurrogateJoiner::finish() {
  if (held_ == 0) return {};
  held_ = 0;
  return std::string(kReplacement);
}

LineEvent read_openai_line(std::string_view line) {
  std::string_view payload;
  if (!data_payload(line, payload)) return {};
  if (payload == "[DONE]") return {Kind::kDone, {}};
  Scanner scanner(payload);
  if (scanner.peek() != '{') return {};
  bool reports_error = false, has_content = false;
  std::string content;
  // choices[0].delta.content, and whether a (non-null) "error" is present.
  bool valid = scanner.object([&](std::string_view key) {
    if (key == "error") {
      reports_error = scanner.peek() != 'n';
      return scanner.skip_value();
    }
    if (key != "choices") return scanner.skip_value();
    has_content = false;
    if (scanner.peek() != '[') return scanner.skip_value();
    return scanner.array([&](std::size_t index) {
      if (index != 0 || scanner.peek() != '{') return scanner.skip_value();
      return scanner.object([&](std::string_view choice_key) {
        if (choice_key != "delta") return scanner.skip_value();
        has_content = false;
        if (scanner.peek() != '{') return scanner.skip_value();
        return scanner.object([&](std::string_view delta_key) {
          if (delta_key != "content") return scanner.skip_value();
          has_content = scanner.peek() == '"';
          return has_content ? scanner.read_string(content) : scanner.skip_value();
        });
      });
    });
  });
  if (!valid || !scanner.finished()) return {};
  // A service that fails after the stream began says so in an error object.
  if (reports_error) return {Kind::kError, error_message_of(payload)};
  if (!has_content || content.empty()) return {};
  return {Kind::kText, std::move(content)};
}

LineEvent read_anthropic_line(std::string_view line) {
  std::string_view payload;
  if (!data_payload(line, payload)) return {};
  Scanner scanner(payload);
  if (scanner.peek() != '{') return {};
  bool typed = false, has_text = false;
  std::string type, piece;
  bool valid = scanner.object([&](std::string_view key) {
    if (key == "type") {
      typed = scanner.peek() == '"';
      return typed ? scanner.read_string(type) : scanner.skip_value();
    }
    if (key != "delta") return scanner.skip_value();
    has_text = false;
    if (scanner.peek() != '{') return scanner.skip_value();
    return scanner.object([&](std::string_view delta_key) {
      if (delta_key != "text") return scanner.skip_value();
      has_text = scanner.peek() == '"';
      return has_text ? scanner.read_string(piece) : scanner.skip_value();
    });
  });
  if (!valid || !scanner.finished() || !typed) return {};
  if (type == "message_stop") return {Kind::kDone, {}};
  if (type == "error") return {Kind::kError, error_message_of(payload)};
  if (type != "content_block_delta" || !has_text || piece.empty()) return {};
  return {Kind::kText, std::move(piece)};
}

LineEvent read_ollama_line(std::string_view line) {
  line = text::trim(line);
  Scanner scanner(line);
  if (scanner.peek() != '{') return {};
  // The line reads as {message?: {content}, done?: bool}; anything else in
  // those two keys makes it unreadable, and it is skipped. The server
  // reports a failure after the stream began as {"error": "..."}.
  bool has_error = false, has_message = false, has_content = false, readable = true;
  bool finished = false;
  std::string error, content;
  bool valid = scanner.object([&](std::string_view key) {
    if (key == "error") {
      has_error = scanner.peek() == '"';
      return has_error ? scanner.read_string(error) : scanner.skip_value();
    }
    if (key == "done") {
      char kind = scanner.peek();
      if (kind == 'n') return finished = false, scanner.read_null();
      if (kind == 't' || kind == 'f') return scanner.read_bool(finished);
      readable = false;
      return scanner.skip_value();
    }
    if (key != "message") return scanner.skip_value();
    char kind = scanner.peek();
    has_content = false;
    has_message = kind != 'n';
    if (kind != '{') return scanner.skip_value();
    return scanner.object([&](std::string_view message_key) {
      if (message_key != "content") return scanner.skip_value();
      has_content = scanner.peek() == '"';
      return has_content ? scanner.read_string(content) : scanner.skip_value();
    });
  });
  if (!valid || !scanner.finished()) return {};
  if (has_error) return {Kind::kError, std::move(error)};
  if (!readable || (has_message && !has_content)) return {};
  // A last line may carry both its text and the end.
  if (finished) return {Kind::kDone, std::move(content)};
  if (!content.empty()) return {Kind::kText, std::move(content)};
  return {};
}

}  // namespace providers
