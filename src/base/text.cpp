#include "base/text.h"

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

bool is_valid_utf8(std::string_view text) {
  while (!text.empty())
    if (!next_code_point(text)) return false;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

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
    auto c = next_code_point(text);
    if (!c) {
      c = 0xFFFD;
      text.remove_prefix(1);
    }
    if (*c == kEscape) {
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
    if (*c == kCsi) {
      skip_control_sequence(text);
      continue;
    }
    if (*c == kOsc) {
      skip_command_string(text);
      continue;
    }
    if (*c == '\n' || *c == '\r' || *c == '\t' || *c == 0x0B || *c == 0x0C || *c == 0x85 ||
        *c == 0x2028 || *c == 0x2029) {
      space_pending = !out.empty();
      continue;
    }
    if (is_control(*c) || is_bidi_control(*c)) continue;
    if (space_pending) {
      out += ' ';
      space_pending = false;
    }
    append_utf8(out, *c);
  }
  return std::string(trim(out));
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace base::text
