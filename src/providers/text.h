// Small text helpers the providers share: trimming, Unicode lower case,
// UTF-8 repair of a received line, and character-wise cutting. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace providers::text {

// Removes white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trim(std::string_view text);

// The Unicode lower-case form of the whole text (invalid bytes kept).
std::string lower(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD. A line is
// repaired only once it is complete, so a character split across network
// reads is never broken.
std::string valid_utf8(std::string_view text);
// True when the text is valid UTF-8 (the common case: no copy needed).
bool is_valid_utf8(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

// Every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view text);

bool contains(std::string_view text, std::string_view part);
bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace providers::text
