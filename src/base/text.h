// The text primitives every room shares, each named by its rule: strict
// UTF-8 decoding and repair, the white space of Unicode, of ASCII and of
// HTTP, ASCII and Unicode lower case, character-wise cutting, and the
// character classes that must not reach a command line or a protocol line
// unseen. One definition each, so two texts trimmed, repaired or compared
// in two rooms agree. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// ---- UTF-8 ----

// Decodes one UTF-8 sequence at the front of `text`, strictly (no overlong
// forms, no surrogates, nothing above U+10FFFF), and advances past it;
// nothing (and `text` unchanged) when the front is not such a sequence.
std::optional<char32_t> next_code_point(std::string_view& text);

// Like `next_code_point`, but an ill-formed front reads as U+FFFD and is
// passed over as one maximal ill-formed subpart (a lead byte and the
// continuation bytes that still fitted it), the practice Unicode recommends:
// a sequence cut short is one U+FFFD, a stray byte is one each. `text` must
// not be empty.
char32_t next_code_point_or_replacement(std::string_view& text);

// Whether `text` is a UTF-8 sequence cut short: a lead byte and the
// continuation bytes that fit it, so that more bytes could still make one
// character (a piece of a stream that ends inside a character).
bool is_cut_short_utf8(std::string_view text);

// Whether the whole of `text` is strict UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, by the rule of
// `next_code_point_or_replacement`; valid text comes back unchanged.
std::string valid_utf8(std::string_view text);

// Appends the UTF-8 form of `c` (a code point up to U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// How many characters `text` holds as `valid_utf8` would show it: each
// ill-formed piece (a stray byte, a sequence cut short) counts as the one
// U+FFFD it becomes.
std::size_t code_point_count(std::string_view text);

// The first `count` characters of `text`, counted as `code_point_count`
// counts them, so a cut never splits a character and never keeps more than
// four bytes a character, whatever bytes `text` holds.
std::string_view first_characters(std::string_view text, std::size_t count);

// The longest start of `text` of at most `limit` bytes that does not end
// inside a character: a byte limit that falls in a character cuts before it.
std::string_view first_bytes(std::string_view text, std::size_t limit);

// ---- Character classes ----

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// ASCII white space: space, tab, line feed, carriage return, form feed,
// vertical tab.
bool is_ascii_space(char c);

// The C0 and C1 control characters and DEL.
bool is_control(char32_t c);

// The bidirectional formatting characters, which reorder the text around
// them: the embeddings and overrides (U+202A to U+202E), the isolates
// (U+2066 to U+2069) and the marks (U+200E, U+200F, U+061C).
bool is_bidi_control(char32_t c);

// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);

// `text` with each "%" and two hexadecimal digits made the byte they name;
// a "%" without two digits after it stays as it is. The bytes come back
// as they are: a caller that needs text repairs them with `valid_utf8`.
std::string percent_decode(std::string_view text);
// The same for a form's fields, where "+" also stands for a space.
std::string form_decode(std::string_view text);

// ---- Trimming ----

// `text` without Unicode white space at both ends (or at its end only).
// Bytes that are not UTF-8 count as text.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// `text` without ASCII white space at both ends (or at its end only).
std::string_view trim_ascii(std::string_view text);
std::string_view trim_ascii_end(std::string_view text);

// `text` without HTTP's optional white space (spaces and tabs) at both ends:
// what surrounds a header's value.
std::string_view trim_http(std::string_view text);

// ---- Letter case ----

// ASCII lower case; other bytes unchanged. For names a protocol defines in
// ASCII (schemes, hosts, header names, charsets), whatever the locale.
std::string lower_ascii(std::string_view text);

// Unicode lower case of every character (simple case mapping); bytes that
// are not UTF-8 kept as they are. For what people wrote or read.
std::string lower_unicode(std::string_view text);

// Whether `a` and `b` are equal once both are in ASCII lower case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// ---- Outside text shown among our own words ----

// Outside text (a server's message, an error body) fit to stand as plain
// text among the program's own words: terminal escape sequences (ESC [ ...,
// ESC ] ... and their C1 forms) removed, each run of line breaks and tabs
// made one space, every other control character and every bidirectional
// formatting character removed, ill-formed UTF-8 replaced by U+FFFD (as
// `valid_utf8` does), white space at both ends trimmed. One pass; its cost
// grows with the length alone.
std::string printable(std::string_view text);

}  // namespace base::text
