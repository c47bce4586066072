#include "providers/errors.h"

#include <fmt/format.h>

#include <array>

#include "base/json.h"
#include "base/text.h"
#include "providers/text.h"

namespace providers {
namespace {

constexpr std::string_view kRateLimited = "Too many requests (rate limit). Try again in a moment.";
constexpr std::string_view kBadRequest =
    "The assistant could not handle that request. Try a new chat.";
constexpr std::string_view kNotAccepted =
    "Tarvik did not accept your sign-in. Open Settings and check your account.";
constexpr std::string_view kUnavailable =
    "The assistant is unavailable right now. Try again shortly.";

// Words that would expose how the hosted service works inside.
constexpr std::array<std::string_view, 22> kBlocked = {
    "model",   "provider",   "openrouter", "google",  "gemini", "gemma",   "anthropic", "claude",
    "openai",  "gpt",        "qwen",       "alibaba", "llama",  "mistral", "whisper",   "groq",
    "netlify", "cloudflare", "http",       "/",       "{",      "<"};

constexpr std::size_t kLongest = 240;

// An error reply is small; a message is looked for only in this much of a
// body, so a huge or hostile one costs no more than a small one.
constexpr std::size_t kErrorPrefix = 64 * 1024;
// The most of a body a sentence quotes, and how much of its start is read
// for that.
constexpr std::size_t kShownBody = 4096;
constexpr std::size_t kCleanedPrefix = 64 * 1024;

// The object a JSON error body holds, if the body is one.
std::optional<base::json::Json> error_body(std::string_view body) {
  auto parsed = base::json::parse_bounded(body.substr(0, kErrorPrefix));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string_view status_sentence(std::uint16_t status) {
  switch (status) {
    case 400:
    case 413:
      return kBadRequest;
    case 401:
    case 403:
      return kNotAccepted;
    default:
      return kUnavailable;
  }
}

std::string_view reason_phrase_impl(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

std::string_view reason_phrase(long status) { return reason_phrase_impl(status); }

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

namespace {

// The server's message as the user may read it, or nothing when it is empty
// or would give away how the service works inside.
std::optional<std::string> plain_message(std::string_view message) {
  std::string_view before = message;
  if (auto marker = before.find("[model:"); marker != std::string_view::npos)
    before = before.substr(0, marker);
  std::string cleaned = base::text::printable(before.substr(0, kCleanedPrefix));
  std::string_view kept = cleaned;
  if (kept.empty()) return std::nullopt;
  std::string lowered = text::lower(kept);
  for (std::string_view word : kBlocked)
    if (text::contains(lowered, word)) return std::nullopt;
  return text::first_characters(kept, kLongest);
}

}  // namespace

std::optional<std::string> server_message(std::string_view body) {
  auto parsed = error_body(body);
  if (!parsed) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end()) return std::nullopt;
  if (error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  if (error->is_string()) return error->get<std::string>();
  return std::nullopt;
}

std::string plain_error(std::uint16_t status, std::string_view body) {
  if (status == 429) return std::string(kRateLimited);
  if (auto message = server_message(body))
    if (auto plain = plain_message(*message)) return *plain;
  return std::string(status_sentence(status));
}

std::string plain_stream_error(std::string_view message) {
  if (auto plain = plain_message(message)) return *plain;
  return std::string(kUnavailable);
}

std::optional<std::string> error_message(std::string_view body) {
  auto parsed = error_body(body);
  if (!parsed) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

namespace {

// The first `limit` bytes of UTF-8 text at most, cut before the character
// the limit falls in.
std::string_view cut_between_characters(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string shown_body(std::string_view body) {
  // Only the start of a huge body is cleaned: what is shown comes from it.
  std::string_view start = cut_between_characters(body, kCleanedPrefix);
  std::string shown = base::text::printable(start);
  if (shown.size() <= kShownBody && start.size() == body.size()) return shown;
  return std::string(cut_between_characters(shown, kShownBody)) + "\u2026";
}

std::string reported_error(std::string_view message) {
  std::string shown = shown_body(message);
  if (shown.empty()) return "The model reported an error.";
  return shown;
}

std::string refusal_sentence(long status, std::string_view body) {
  if (auto message = error_message(body)) return shown_body(*message);
  return fmt::format("HTTP {}: {}", status_text(status), shown_body(body));
}

}  // namespace providers
