// Outside text made fit to stand among the program's own words: what a
// server's failure message may hold (terminal escapes, bells, NULs,
// direction overrides, line breaks, broken UTF-8) and what is left of it.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, LeavesPlainWordsAndRemovesWhatCouldDisguiseThem) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "Invalid API Key", "Invalid API Key"},
      {"accents and emoji", "Caf\xC3\xA9 \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"colour escapes", "\x1B[31;1mOverloaded\x1B[0m now", "Overloaded now"},
      {"a cursor move and a two-character escape",
       "a\x1B[2Kb\x1B"
       "Dc",
       "abc"},
      {"a window title command ended by BEL", "\x1B]0;pwned\x07title kept", "title kept"},
      {"a command ended by ESC \\", "\x1B]8;;https://e.example\x1B\\link\x1B]8;;\x1B\\", "link"},
      {"an unterminated command runs to the end", "before\x1B]2;never ends", "before"},
      {"C1 forms",
       "a\xC2\x9B"
       "31mb\xC2\x9D"
       "0;t\xC2\x9C"
       "c",
       "abc"},
      {"bell, NUL, backspace, DEL",
       std::string("a\x07"
                   "b\0c\x08"
                   "d\x7F"
                   "e",
                   9),
       "abcde"},
      {"right-to-left override and isolates", "file\xE2\x80\xAEtxt.exe\xE2\x81\xA6x\xE2\x81\xA9",
       "filetxt.exex"},
      {"direction marks",
       "a\xE2\x80\x8F"
       "b\xD8\x9C"
       "c",
       "abc"},
      {"line breaks and tabs become one space", "one\r\n\r\ntwo\tthree\n", "one two three"},
      {"white space at both ends", " \n\t padded \r\n", "padded"},
      {"unicode line separators",
       "a\xE2\x80\xA8"
       "b\xC2\x85"
       "c",
       "a b c"},
      {"broken UTF-8", "a\xC3(b\xF0\x9F", "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"markup stays text", "<a href=\"x\">[y](z)</a>", "<a href=\"x\">[y](z)</a>"},
      {"nothing left", "\x1B[0m\x07\n", ""},
  };
  for (const auto& test : cases)
    EXPECT_EQ(base::text::printable(test.text), test.shown) << test.what;
}

TEST(Printable, TakesTimeInProportionToItsLength) {
  // Escape after escape, and a command that never ends: one pass each.
  std::string escapes;
  for (int i = 0; i < 200000; ++i) escapes += "\x1B[1m";
  EXPECT_EQ(base::text::printable(escapes + "x"), "x");
  std::string command = "\x1B]" + std::string(4u << 20, 'a');
  EXPECT_EQ(base::text::printable(command), "");
}

}  // namespace
