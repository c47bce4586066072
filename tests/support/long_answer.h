// Test and bench helper: a long Markdown answer as a model writes one
// (headings, paragraphs with inline marks and links, lists, tables, code
// blocks), of an exact size, ending with a closing sentence by which a page
// can tell that all of it shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

inline constexpr std::string_view kLongAnswerClosing = "That is the whole answer.";

// One part of the answer.
inline std::string answer_section(int n) {
  std::string number = std::to_string(n);
  return "## Part " + number +
         "\n\nA paragraph with **bold**, *emphasis*, `inline code` and a "
         "[link](https://example.invalid/" +
         number +
         ").\nIt goes on for a while so that the reply wraps over several lines in the "
         "overlay.\n\n- first point of part " +
         number +
         "\n- second point, with `code`\n- third point\n\n| Key | Value | Note "
         "|\n|-----|-------|------|\n| a" +
         number + " | 1 | one |\n| b" + number + " | 2 | two |\n\n```python\ndef part_" + number +
         "(values):\n    return sorted(v * " + number + " for v in values if v)\n```\n\n";
}

// Exactly `size` bytes (at least a few hundred) ending with the closing sentence.
inline std::string long_answer(std::size_t size) {
  std::string text = "# An answer\n\n";
  const std::string ending = "\n\n" + std::string(kLongAnswerClosing) + "\n";
  for (int n = 1;; ++n) {
    std::string next = answer_section(n);
    if (text.size() + next.size() + ending.size() + 40 > size) break;
    text += next;
  }
  std::string padding;
  while (text.size() + padding.size() + ending.size() < size)
    padding += "Some closing words that fill the answer up to its length. ";
  padding.resize(size - text.size() - ending.size());
  if (!padding.empty()) padding.back() = '.';
  return text + padding + ending;
}

}  // namespace test_support
