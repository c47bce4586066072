// Speech-to-text: a recording from the page, transcribed by Groq or OpenAI
// (a multipart upload to their transcription interface) or by the hosted
// service (base64 in JSON). Any thread but the main one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace providers {

// Strict standard base64 (RFC 4648 alphabet, "=" padding where needed, no
// stray bits); the error says what is wrong and where.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// "webm", "m4a" or "wav": the upload's file extension for a MIME type.
std::string_view upload_extension(std::string_view mime_type);
// The hosted service's `format` for a MIME type.
std::string_view hosted_format(std::string_view mime_type);

Result<std::string> transcribe(const std::string& audio, const std::string& mime_type,
                               const config::AppConfig& settings);

Result<std::string> transcribe_openai_compat(const std::string& audio, const std::string& mime_type,
                                             const std::string& address, std::string_view key,
                                             const std::string& model);

Result<std::string> transcribe_via_openrouter_audio(const std::string& audio,
                                                    std::string_view mime_type,
                                                    const std::string& address,
                                                    std::string_view token);

}  // namespace providers
