#include "providers/normalise.h"

#include <cmath>

#include "base/json.h"
#include "providers/errors.h"
#include "providers/lines.h"
#include "providers/text.h"

namespace providers {
namespace {

using base::json::Json;

constexpr std::string_view kDataPrefix = "data: ";

Json parse(std::string_view text) {
  auto parsed = base::json::parse_bounded(text);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json end_of_reply() { return Json{{"done", true}}; }
Json text_piece(const Json& text) {
  return Json{{"message", {{"content", text}}}, {"done", false}};
}

// An error the service reports inside the stream, so the loop stops with it
// instead of taking a failed reply for an empty answer.
// The hosted service's own words pass only when they are plain.
enum class Wording { kAsSent, kHosted };
Json stream_error(const Json& error, Wording wording = Wording::kAsSent) {
  std::string message;
  if (error.is_string()) {
    message = error.get<std::string>();
  } else if (const Json* text = member(error, "message"); text && text->is_string()) {
    message = text->get<std::string>();
  }
  if (wording == Wording::kHosted) return Json{{"error", plain_stream_error(message)}};
  return Json{{"error", reported_error(message)}};
}

// True when "index" is a whole number of 1 or more.
bool positive_index(const Json& element) {
  const Json* index = member(element, "index");
  if (!index) return false;
  if (index->is_number_unsigned()) return index->get<std::uint64_t>() >= 1;
  if (index->is_number_integer()) return index->get<std::int64_t>() >= 1;
  if (index->is_number_float()) {
    double value = index->get<double>();
    return value >= 1 && std::floor(value) == value;
  }
  return false;
}

std::optional<Json> openai_kind(std::string_view line, Wording wording) {
  if (line.size() < kDataPrefix.size() || !text::starts_with(line, kDataPrefix))
    return std::nullopt;
  std::string_view payload = line.substr(kDataPrefix.size());
  if (payload == "[DONE]") return end_of_reply();
  Json event = parse(payload);
  if (event.is_discarded()) return std::nullopt;
  if (const Json* error = member(event, "error"); error && !error->is_null())
    return stream_error(*error, wording);
  const Json* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& choice = (*choices)[0];
  if (const Json* reason = member(choice, "finish_reason");
      reason && reason->is_string() && reason->get_ref<const std::string&>() == "tool_calls")
    return Json{{"done", true}, {"finish_reason", "tool_calls"}};
  const Json* delta = member(choice, "delta");
  if (!delta) return std::nullopt;
  if (const Json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (const Json& element : *calls)
      if (!positive_index(element))
        return Json{{"message", {{"tool_call_delta", element}}}, {"done", false}};
    return std::nullopt;
  }
  const Json* content = member(*delta, "content");
  if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
    return text_piece(*content);
  return std::nullopt;
}

std::optional<Json> anthropic(std::string_view line) {
  if (line.size() < kDataPrefix.size() || !text::starts_with(line, kDataPrefix))
    return std::nullopt;
  Json event = parse(line.substr(kDataPrefix.size()));
  if (event.is_discarded()) return std::nullopt;
  const Json* type = member(event, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "message_stop") return end_of_reply();
  if (name == "error") {
    const Json* error = member(event, "error");
    return stream_error(error ? *error : Json());
  }
  if (name != "content_block_delta") return std::nullopt;
  const Json* delta = member(event, "delta");
  const Json* piece = delta ? member(*delta, "text") : nullptr;
  if (piece && piece->is_string() && !piece->get_ref<const std::string&>().empty())
    return text_piece(*piece);
  return std::nullopt;
}

bool openai_kind_name(std::string_view provider) {
  return provider == "groq" || provider == "openai" || provider == "managed";
}

// The JSON text of the event a line carries.
std::string_view event_text(std::string_view line, std::string_view provider) {
  if (!openai_kind_name(provider) && provider != "anthropic") return line;
  if (!text::starts_with(line, kDataPrefix)) return {};
  return line.substr(kDataPrefix.size());
}

// The text of a line as the overlay's answer reads it (providers/lines): it
// skips a value nested at any depth, and keeps half an emoji for the
// reader to join with the other half in the next event.
std::optional<LineEvent> scanned(std::string_view line, std::string_view provider) {
  LineReader reader = provider == "anthropic"      ? read_anthropic_line
                      : openai_kind_name(provider) ? read_openai_line
                                                   : read_ollama_line;
  LineEvent event = reader(text::is_valid_utf8(line) ? std::string(line) : text::valid_utf8(line));
  if (event.kind == LineEvent::Kind::kNothing || event.kind == LineEvent::Kind::kError)
    return std::nullopt;
  return event;
}

}  // namespace

std::optional<Json> normalise_line(std::string_view line, std::string_view provider) {
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  std::optional<Json> chunk;
  if (provider == "groq" || provider == "openai") {
    chunk = openai_kind(line, Wording::kAsSent);
  } else if (provider == "managed") {
    chunk = openai_kind(line, Wording::kHosted);
  } else if (provider == "anthropic") {
    chunk = anthropic(line);
  } else {
    Json value = parse(line);
    if (!value.is_discarded()) chunk = std::move(value);
  }

  if (chunk) {
    // A piece of text with a surrogate escape in its line: the text as the
    // overlay reads it, so a half split from its partner is not lost.
    Json* message =
        chunk->is_object() && chunk->contains("message") ? &(*chunk)["message"] : nullptr;
    if (message && message->is_object() && message->contains("content") &&
        (*message)["content"].is_string() && has_surrogate_escape(line))
      if (auto event = scanned(line, provider); event && !event->text.empty())
        (*message)["content"] = event->text;
    return chunk;
  }
  // An event the full parse refused (a value beside the text nested past
  // its depth, or more values than it builds): its text, or its end, as
  // the overlay reads them, rather than nothing.
  std::string_view event = event_text(line, provider);
  if (event.empty() || event == "[DONE]" || parse(event).is_object()) return std::nullopt;
  auto read = scanned(line, provider);
  if (!read) return std::nullopt;
  if (read->kind == LineEvent::Kind::kDone) {
    Json end = end_of_reply();
    if (!read->text.empty()) end["message"] = Json{{"content", read->text}};
    return end;
  }
  return text_piece(read->text);
}

}  // namespace providers
