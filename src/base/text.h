// Checks on outside text at the edges: strict UTF-8 decoding and the
// character classes that must not reach a command line or a protocol line
// unseen. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// Decodes one UTF-8 sequence at the front of `text`, strictly (no overlong
// forms, no surrogates, nothing above U+10FFFF), and advances past it;
// nothing (and `text` unchanged) when the front is not such a sequence.
std::optional<char32_t> next_code_point(std::string_view& text);

// Whether the whole of `text` is strict UTF-8.
bool is_valid_utf8(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The C0 and C1 control characters and DEL.
bool is_control(char32_t c);

// `text` without the ASCII white space (space, tab, line feed, carriage
// return, form feed, vertical tab) at both ends.
std::string_view trim(std::string_view text);

// How many characters `text` holds: its bytes other than UTF-8 continuation
// bytes (a stray byte counts as one).
std::size_t code_point_count(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string lower(std::string_view text);

}  // namespace base::text
