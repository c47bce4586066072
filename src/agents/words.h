// Text helpers of the outside-agent code: Unicode white-space trimming, lower
// case and character-wise cutting, for the sentences made from what agents
// and OpenSSH print. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agents::words {

// `text` without Unicode white space at either end (invalid bytes count as
// text).
std::string_view trim(std::string_view text);
// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text);

// Whether `text` holds anything but Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// The Unicode lower-case form (invalid bytes kept).
std::string lower(std::string_view text);

// The first `count` characters (code points; an invalid byte counts as one).
std::string first_characters(std::string_view text, std::size_t count);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace agents::words
