#include "base/text.h"

#include <utf8proc.h>

namespace base::text {

std::optional<char32_t> next_code_point(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  unsigned char lead = byte(0);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(index) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(index) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  text.remove_prefix(length);
  return value;
}

namespace {

// The length of the maximal ill-formed subpart at the front of `text`: its
// lead byte and the continuation bytes that could still have completed it.
std::size_t ill_formed_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t expected = 0;
  unsigned char low = 0x80, high = 0xBF;  // what the second byte may be
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length < expected && length < text.size()) {
    const unsigned char next = byte(length);
    if (next < (length == 1 ? low : 0x80) || next > (length == 1 ? high : 0xBF)) break;
    ++length;
  }
  return length;
}

}  // namespace

char32_t next_code_point_or_replacement(std::string_view& text) {
  if (auto c = next_code_point(text)) return *c;
  text.remove_prefix(ill_formed_length(text));
  return 0xFFFD;
}

bool is_cut_short_utf8(std::string_view text) {
  if (text.empty() || text.size() >= 4) return false;
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0xC2 || lead > 0xF4) return false;
  std::string_view whole = text;
  return !next_code_point(whole) && ill_formed_length(text) == text.size();
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      text.remove_prefix(1);
    } else if (!next_code_point(text)) {
      return false;
    }
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    std::string_view rest = text;
    if (next_code_point(rest)) {
      out.append(text.substr(0, text.size() - rest.size()));
      text = rest;
    } else {
      append_utf8(out, next_code_point_or_replacement(text));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

std::string decode_escapes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::string form_decode(std::string_view text) { return decode_escapes(text, true); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

constexpr char32_t kEscape = 0x1B;
constexpr char32_t kBell = 0x07;
constexpr char32_t kCsi = 0x9B;  // the one-character forms of ESC [ and ESC ]
constexpr char32_t kOsc = 0x9D;
constexpr char32_t kStringTerminator = 0x9C;

// Skips a control sequence's parameters, intermediates and final character
// (ECMA-48): what follows ESC [ or CSI.
void skip_control_sequence(std::string_view& text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x20 &&
         static_cast<unsigned char>(text.front()) <= 0x3F)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x20 &&
         static_cast<unsigned char>(text.front()) <= 0x2F)
    text.remove_prefix(1);
  if (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x40 &&
      static_cast<unsigned char>(text.front()) <= 0x7E)
    text.remove_prefix(1);
}

// Skips an operating system command's text up to its terminator (BEL,
// ESC \ or ST), or to the end: what follows ESC ] or OSC.
void skip_command_string(std::string_view& text) {
  while (!text.empty()) {
    std::string_view at = text;
    auto c = next_code_point(at);
    if (!c) {
      text.remove_prefix(1);
      continue;
    }
    text = at;
    if (*c == kBell || *c == kStringTerminator) return;
    if (*c == kEscape) {
      if (!text.empty() && text.front() == '\\') text.remove_prefix(1);
      return;
    }
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space_pending = false;
  while (!text.empty()) {
    const char32_t c = next_code_point_or_replacement(text);
    if (c == kEscape) {
      if (!text.empty() && text.front() == '[') {
        text.remove_prefix(1);
        skip_control_sequence(text);
      } else if (!text.empty() && text.front() == ']') {
        text.remove_prefix(1);
        skip_command_string(text);
      } else if (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x40 &&
                 static_cast<unsigned char>(text.front()) <= 0x5F) {
        text.remove_prefix(1);  // a two-character escape
      }
      continue;
    }
    if (c == kCsi) {
      skip_control_sequence(text);
      continue;
    }
    if (c == kOsc) {
      skip_command_string(text);
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
        c == 0x2029) {
      space_pending = !out.empty();
      continue;
    }
    if (is_control(c) || is_bidi_control(c)) continue;
    if (space_pending) {
      out += ' ';
      space_pending = false;
    }
    append_utf8(out, c);
  }
  return std::string(trim_ascii(out));
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return trim_ascii_end(text);
}

std::string_view trim_ascii_end(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_http(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

namespace {

// The byte length of the white-space character at the front of `text`, or
// 0 when it starts with anything else (an ill-formed byte included).
std::size_t white_space_at_front(std::string_view text) {
  std::string_view rest = text;
  auto c = next_code_point(rest);
  return c && is_white_space(*c) ? text.size() - rest.size() : 0;
}

// The byte length of the white-space character at the end of `text`, or 0.
std::size_t white_space_at_end(std::string_view text) {
  if (text.empty()) return 0;
  // A character's lead byte stands at most three continuation bytes back.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  std::string_view last = text.substr(start);
  return white_space_at_front(last) == last.size() ? last.size() : 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = white_space_at_front(text)) text.remove_prefix(n);
  return trim_unicode_end(text);
}

std::string_view trim_unicode_end(std::string_view text) {
  while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
  return text;
}

namespace {

// The byte length of the character at the front of `text` (not empty) as
// `valid_utf8` shows it: a whole character, or one ill-formed piece that
// becomes one U+FFFD. Never 0, so a count of characters bounds the bytes.
std::size_t character_length(std::string_view text) {
  if (static_cast<unsigned char>(text.front()) < 0x80) return 1;
  std::string_view rest = text;
  if (next_code_point(rest)) return text.size() - rest.size();
  return ill_formed_length(text);
}

}  // namespace

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (; !text.empty(); ++count) text.remove_prefix(character_length(text));
  return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::string_view rest = text;
  for (std::size_t seen = 0; seen < count && !rest.empty(); ++seen)
    rest.remove_prefix(character_length(rest));
  return text.substr(0, text.size() - rest.size());
}

std::string_view first_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::string_view rest = text;
    if (auto c = next_code_point(rest)) {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(*c))));
      text = rest;
    } else {
      out.push_back(text.front());
      text.remove_prefix(1);
    }
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base::text
