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

// The bidirectional formatting characters, which reorder the text around
// them: the embeddings and overrides (U+202A to U+202E), the isolates
// (U+2066 to U+2069) and the marks (U+200E, U+200F, U+061C).
bool is_bidi_control(char32_t c);

// Appends the UTF-8 form of `c` (a code point up to U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Outside text (a server's message, an error body) fit to stand as plain
// text among the program's own words: terminal escape sequences (ESC [ ...,
// ESC ] ... and their C1 forms) removed, each run of line breaks and tabs
// made one space, every other control character and every bidirectional
// formatting character removed, bytes that are not UTF-8 replaced by U+FFFD,
// white space at both ends trimmed. One pass; its cost grows with the
// length alone.
std::string printable(std::string_view text);

// `text` without the ASCII white space (space, tab, line feed, carriage
// return, form feed, vertical tab) at both ends.
std::string_view trim(std::string_view text);

// How many characters `text` holds: its bytes other than UTF-8 continuation
// bytes (a stray byte counts as one).
std::size_t code_point_count(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string lower(std::string_view text);

}  // namespace base::text
