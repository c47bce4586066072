#include "agents/words.h"

#include <vector>

#include "base/text.h"
#include "providers/text.h"

namespace agents::words {
namespace {

// The byte offsets at which each code point of `text` starts, and the white
// space flag of each (an invalid byte is one non-space unit).
struct Unit {
  std::size_t at;
  std::size_t length;
  bool space;
};

std::vector<Unit> units(std::string_view text) {
  std::vector<Unit> all;
  std::size_t at = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t before = rest.size();
    auto code = base::text::next_code_point(rest);
    if (!code) {
      rest.remove_prefix(1);
      all.push_back({at, 1, false});
      at += 1;
      continue;
    }
    std::size_t length = before - rest.size();
    all.push_back({at, length, base::text::is_white_space(*code)});
    at += length;
  }
  return all;
}

}  // namespace

std::string_view trim(std::string_view text) {
  auto all = units(text);
  std::size_t first = 0;
  while (first < all.size() && all[first].space) ++first;
  if (first == all.size()) return text.substr(text.size());
  std::size_t last = all.size();
  while (last > first && all[last - 1].space) --last;
  std::size_t start = all[first].at;
  std::size_t end = all[last - 1].at + all[last - 1].length;
  return text.substr(start, end - start);
}

std::string_view trim_end(std::string_view text) {
  auto all = units(text);
  std::size_t last = all.size();
  while (last > 0 && all[last - 1].space) --last;
  if (last == 0) return text.substr(0, 0);
  return text.substr(0, all[last - 1].at + all[last - 1].length);
}

std::string lower(std::string_view text) { return providers::text::lower(text); }

std::string first_characters(std::string_view text, std::size_t count) {
  auto all = units(text);
  if (all.size() <= count) return std::string(text);
  return std::string(text.substr(0, all[count].at));
}

std::string valid_utf8(std::string_view text) { return providers::text::valid_utf8(text); }

}  // namespace agents::words
