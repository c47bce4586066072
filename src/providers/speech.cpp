#include "providers/speech.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "account/service.h"
#include "base/endpoints.h"
#include "base/http.h"
#include "base/json.h"
#include "providers/errors.h"
#include "providers/text.h"

namespace providers {
namespace {

using base::json::Json;
using namespace std::chrono_literals;

constexpr std::string_view kNoProvider = "no-stt-provider";
constexpr std::string_view kUnreachable = "Could not reach Tarvik's server. Check your connection.";

constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> table{};
  for (auto& entry : table) entry = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}

std::string describe_symbol(unsigned char symbol) {
  if (symbol >= 0x21 && symbol < 0x7F) return fmt::format("'{}'", static_cast<char>(symbol));
  return fmt::format("byte {}", static_cast<unsigned>(symbol));
}

// A MIME type as the upload can carry it: type "/" subtype with token
// characters, then optional parameters; no line breaks.
bool valid_mime_type(std::string_view mime) {
  auto is_token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  std::size_t at = 0;
  auto token = [&] {
    std::size_t start = at;
    while (at < mime.size() && is_token(mime[at])) ++at;
    return at > start;
  };
  if (!token() || at >= mime.size() || mime[at] != '/') return false;
  ++at;
  if (!token()) return false;
  // Parameters: anything printable on the same line.
  for (; at < mime.size(); ++at)
    if (static_cast<unsigned char>(mime[at]) < 0x20 || mime[at] == 0x7F) return false;
  return true;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  static constexpr auto kTable = decode_table();
  if (text.size() % 4 != 0)
    return fail(fmt::format("Invalid base64: its length {} is not a multiple of 4.", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    std::uint32_t bits = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      auto symbol = static_cast<unsigned char>(text[at + i]);
      if (symbol == '=' && last && i >= 2) {
        // "=" only at the very end: "xx==" or "xxx=".
        if (i == 2 && text[at + 3] != '=')
          return fail(fmt::format("Invalid base64 padding at offset {}.", at + i));
        ++padding;
        bits <<= 6;
        continue;
      }
      if (padding > 0 || kTable[symbol] < 0)
        return fail(
            fmt::format("Invalid base64 symbol {} at offset {}.", describe_symbol(symbol), at + i));
      bits = (bits << 6) | static_cast<std::uint32_t>(kTable[symbol]);
    }
    // The bits beyond the last whole byte must be zero.
    if ((padding == 2 && (bits & 0xFFFF) != 0) || (padding == 1 && (bits & 0xFF) != 0))
      return fail(fmt::format("Invalid base64 last symbol {} at offset {}.",
                              describe_symbol(static_cast<unsigned char>(text[at + 3 - padding])),
                              at + 3 - padding));
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string_view upload_extension(std::string_view mime) {
  if (text::contains(mime, "webm")) return "webm";
  if (text::contains(mime, "mp4") || text::contains(mime, "m4a")) return "m4a";
  return "wav";
}

std::string_view hosted_format(std::string_view mime) {
  if (text::contains(mime, "webm")) return "webm";
  if (text::contains(mime, "mp4") || text::contains(mime, "m4a")) return "m4a";
  if (text::contains(mime, "ogg")) return "ogg";
  if (text::contains(mime, "flac")) return "flac";
  if (text::contains(mime, "aac")) return "aac";
  if (text::contains(mime, "mp3") || text::contains(mime, "mpeg")) return "mp3";
  return "wav";
}

Result<std::string> transcribe(const std::string& audio, const std::string& mime_type,
                               const config::AppConfig& settings) {
  const auto& endpoints = base::endpoints::current();
  auto model_or = [&](const char* fallback) {
    return settings.stt_model.empty() ? std::string(fallback) : settings.stt_model;
  };
  if (auto unsendable = config::unsendable_key(settings.provider, config::active_api_key(settings)))
    return fail(*unsendable);
  if (settings.provider == "groq")
    return transcribe_openai_compat(audio, mime_type,
                                    endpoints.groq + "/openai/v1/audio/transcriptions",
                                    settings.groq_api_key, model_or("whisper-large-v3-turbo"));
  if (settings.provider == "openai")
    return transcribe_openai_compat(audio, mime_type, endpoints.openai + "/v1/audio/transcriptions",
                                    settings.openai_api_key, model_or("whisper-1"));
  if (settings.provider == "managed") {
    std::string address = account::service::managed_endpoint() + "/stt";
    auto token = TRY(account::service::managed_token());
    return transcribe_via_openrouter_audio(audio, mime_type, address, token);
  }
  return fail(std::string(kNoProvider));
}

Result<std::string> transcribe_openai_compat(const std::string& audio, const std::string& mime_type,
                                             const std::string& address, std::string_view key,
                                             const std::string& model) {
  if (!valid_mime_type(mime_type))
    return fail(fmt::format("The recording's type \"{}\" is not a valid MIME type.",
                            text::valid_utf8(mime_type)));
  base::http::Request request;
  request.method = base::http::Method::kPost;
  request.url = address;
  request.bearer(key);
  request.parts = {
      {.name = "model", .data = model, .file_name = "", .content_type = ""},
      {.name = "response_format", .data = "text", .file_name = "", .content_type = ""},
      {.name = "file",
       .data = audio,
       .file_name = fmt::format("audio.{}", upload_extension(mime_type)),
       .content_type = mime_type},
  };
  auto response = base::http::fetch(request);
  if (!response) return fail(response.error().detail);
  std::string body = text::valid_utf8(response->body);
  if (!response->ok())
    return fail(fmt::format("STT HTTP {}: {}", status_text(response->status), shown_body(body)));
  return std::string(text::trim(body));
}

Result<std::string> transcribe_via_openrouter_audio(const std::string& audio,
                                                    std::string_view mime_type,
                                                    const std::string& address,
                                                    std::string_view token) {
  base::http::Request request;
  request.method = base::http::Method::kPost;
  request.url = address;
  request.timeout = 30s;
  request
      .json(base::json::compact(
          Json{{"audio", encode_base64(audio)}, {"format", hosted_format(mime_type)}}))
      .bearer(token);
  auto response = base::http::fetch(request);
  if (!response) return fail(std::string(kUnreachable));
  std::string body = text::valid_utf8(response->body);
  if (!response->ok()) return fail(plain_error(static_cast<std::uint16_t>(response->status), body));
  std::string transcript;
  // JSON too deep or too wide to read is JSON all the same, with no text.
  auto parsed = base::json::parse_bounded(body);
  if (!parsed) {
    if (parsed.error() == base::json::kNotJson) transcript = body;
  } else if (const Json& reply = *parsed; reply.is_object()) {
    if (auto found = reply.find("text"); found != reply.end() && found->is_string())
      transcript = found->get<std::string>();
  }
  transcript = std::string(text::trim(transcript));
  if (transcript.empty()) return fail(std::string(kNoProvider));
  return transcript;
}

}  // namespace providers
