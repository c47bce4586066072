// The page-opener start. The address is checked before anything is opened:
// only https pages, and nothing that a shell or a browser launcher might read
// as more than one word, reach the desktop's opener, which gets the address as
// its one argument, with no shell in between.
#include "agents/connect.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/process.h"

namespace agents::connect {

namespace {

constexpr std::string_view kMarkVariable = "TARVIK_OPENS_PAGES";

// Decodes one UTF-8 sequence at the front of `text`, strictly (no overlong
// forms, no surrogates, nothing above U+10FFFF); advances past it.
std::optional<char32_t> next_code_point(std::string_view& text) {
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

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_openable_address(std::string_view address) {
  if (!address.starts_with("https://")) return false;
  while (!address.empty()) {
    auto c = next_code_point(address);
    if (!c || is_white_space(*c) || is_control(*c) || *c == U'"') return false;
  }
  return true;
}

PageOpenerStart open_for_agent(int argc, const char* const* argv) {
  if (std::getenv(kMarkVariable.data()) == nullptr) return {};
  // Neither variable may reach the opener: xdg-open would hand the page to
  // `BROWSER`, which is this program, and it would open pages again.
  ::unsetenv(kMarkVariable.data());
  ::unsetenv("BROWSER");

  PageOpenerStart start{.is_page_opener = true, .exit_code = 1};
  if (argc < 2 || argv[1] == nullptr) return start;
  std::string_view address = argv[1];
  if (!is_openable_address(address)) return start;
  auto opened =
      base::process::start_detached({.program = "xdg-open", .args = {std::string(address)}});
  if (opened) start.exit_code = 0;
  return start;
}

}  // namespace agents::connect
