// The text primitives every room shares, each against the characters at the
// edge of its rule (NBSP, NEL, U+2028, U+3000, a lone continuation byte, an
// overlong form, a surrogate), and outside text made fit to stand among the
// program's own words: what a server's failure message may hold (terminal
// escapes, bells, NULs, direction overrides, line breaks, broken UTF-8) and
// what is left of it.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
      {"broken UTF-8, repaired as valid_utf8 repairs it", "a\xC3(b\xF0\x9F",
       "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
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

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ChecksAndRepairsByOneRule) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string repaired;  // equal to `bytes` exactly when they are valid
  };
  const std::string r(kFffd);
  const Case cases[] = {
      {"ASCII", "plain", "plain"},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"the largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a lone continuation byte", "a\x80z", "a" + r + "z"},
      {"two lone continuation bytes", "\x80\xBF", r + r},
      {"a sequence cut short at the end", "caf\xC3", "caf" + r},
      {"a sequence cut short in the middle", "a\xE2\x82z", "a" + r + "z"},
      {"a four-byte sequence cut short", "\xF0\x9F\x98", r},
      {"an overlong slash in two bytes", "\xC0\xAF", r + r},
      {"an overlong slash in three bytes", "\xE0\x80\xAF", r + r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"a byte that never starts a sequence", "\xFFok", r + "ok"},
      {"a broken lead before a good character", "\xC3\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(base::text::is_valid_utf8(test.bytes), test.bytes == test.repaired);
    EXPECT_EQ(base::text::valid_utf8(test.bytes), test.repaired);
    EXPECT_TRUE(base::text::is_valid_utf8(base::text::valid_utf8(test.bytes)));
  }
}

TEST(Utf8, APieceCutShortIsTellableFromABrokenOne) {
  const struct {
    std::string piece;
    bool cut_short;
  } cases[] = {
      {"\xC3", true},
      {"\xE2\x82", true},
      {"\xF0\x9F\x98", true},
      {"\xF4\x8F", true},
      {"", false},
      {"a", false},
      {"\xC3\xA9", false},
      {"\xE2\x82z", false},
      {"\x80", false},
      {"\xC0", false},
      {"\xE0\x80", false},
      {"\xED\xA0", false},
      {"\xF4\x90", false},
      {"\xF8\x88\x80", false},
  };
  for (const auto& test : cases)
    EXPECT_EQ(base::text::is_cut_short_utf8(test.piece), test.cut_short)
        << ::testing::PrintToString(test.piece);
}

TEST(WhiteSpace, EachTrimKeepsToItsOwnSet) {
  struct Case {
    const char* what;
    std::string text;
    std::string unicode;  // trim_unicode
    std::string ascii;    // trim_ascii
    std::string http;     // trim_http
  };
  const std::string nbsp = "\xC2\xA0", nel = "\xC2\x85", line_separator = "\xE2\x80\xA8",
                    ideographic = "\xE3\x80\x80", zero_width = "\xE2\x80\x8B", bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"nothing", "", "", "", ""},
      {"spaces and tabs", " \t x y \t ", "x y", "x y", "x y"},
      {"line breaks, form feed, vertical tab", "\r\n\f\vx\v\f\n\r", "x", "x", "\r\n\f\vx\v\f\n\r"},
      {"only white space", " \t\r\n", "", "", "\r\n"},
      {"NBSP", nbsp + "x" + nbsp, "x", nbsp + "x" + nbsp, nbsp + "x" + nbsp},
      {"NEL", nel + "x" + nel, "x", nel + "x" + nel, nel + "x" + nel},
      {"U+2028", line_separator + "x" + line_separator, "x", line_separator + "x" + line_separator,
       line_separator + "x" + line_separator},
      {"U+3000 around spaces", " " + ideographic + " x " + ideographic, "x",
       ideographic + " x " + ideographic, ideographic + " x " + ideographic},
      {"zero-width space and BOM are not white space", zero_width + "x" + bom,
       zero_width + "x" + bom, zero_width + "x" + bom, zero_width + "x" + bom},
      {"white space inside is kept", "a" + nbsp + " b", "a" + nbsp + " b", "a" + nbsp + " b",
       "a" + nbsp + " b"},
      {"an invalid byte counts as text", " \xFF" + nbsp, "\xFF", "\xFF" + nbsp, "\xFF" + nbsp},
      {"a stray continuation byte after a space", nbsp + "\x80", "\x80", nbsp + "\x80",
       nbsp + "\x80"},
      {"a half NBSP is not one", "x\xC2", "x\xC2", "x\xC2", "x\xC2"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(base::text::trim_unicode(test.text), test.unicode);
    EXPECT_EQ(base::text::trim_ascii(test.text), test.ascii);
    EXPECT_EQ(base::text::trim_http(test.text), test.http);
    // The end-only forms agree with the two-sided ones on what follows the text.
    const std::string_view unicode_end = base::text::trim_unicode_end(test.text);
    EXPECT_TRUE(unicode_end.ends_with(test.unicode));
    EXPECT_EQ(base::text::trim_unicode(unicode_end), test.unicode);
    EXPECT_EQ(base::text::trim_ascii(base::text::trim_ascii_end(test.text)), test.ascii);
  }
}

TEST(LetterCase, AsciiAndUnicodeLowerCaseDifferOnlyBeyondAscii) {
  struct Case {
    const char* what;
    std::string text;
    std::string ascii;
    std::string unicode;
  };
  const Case cases[] = {
      {"ASCII", "LLaVA-Vision", "llava-vision", "llava-vision"},
      {"Latin-1 capital", "CAF\xC3\x89", "caf\xC3\x89", "caf\xC3\xA9"},
      {"Greek", "\xCE\xA3\xCE\x91", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"the Kelvin sign is a K", "\xE2\x84\xAA", "\xE2\x84\xAA", "k"},
      {"invalid bytes kept", "A\xFF\xC3Z", "a\xFF\xC3z", "a\xFF\xC3z"},
      {"digits and marks unchanged", "1-2_3", "1-2_3", "1-2_3"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(base::text::lower_ascii(test.text), test.ascii);
    EXPECT_EQ(base::text::lower_unicode(test.text), test.unicode);
    EXPECT_TRUE(base::text::equal_ignoring_ascii_case(test.text, test.ascii));
  }
  EXPECT_FALSE(base::text::equal_ignoring_ascii_case("Tarvik", "tarvi"));
  EXPECT_FALSE(base::text::equal_ignoring_ascii_case("CAF\xC3\x89", "caf\xC3\xA9"));
  EXPECT_FALSE(base::text::equal_ignoring_ascii_case("[", "{"));  // 0x5B and 0x7B
}

TEST(Characters, CountingAndCuttingNeverSplitACharacter) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t count;
    std::string first_two;
  };
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"ASCII", "abc", 3, "ab"},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC!", 3, "\xC3\xA9\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", 3, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"a stray lead byte is one",
       "\xC3"
       "ab",
       3,
       "\xC3"
       "a"},
      {"a stray continuation byte is one, as its repair shows it",
       "a\x80"
       "bc",
       4,
       "a\x80"},
      {"a run of continuation bytes is one character each", "\x80\x80\x80\x80", 4, "\x80\x80"},
      {"a sequence cut short is one",
       "\xE2\x82"
       "ab",
       3,
       "\xE2\x82"
       "a"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(base::text::code_point_count(test.text), test.count);
    EXPECT_EQ(base::text::code_point_count(base::text::valid_utf8(test.text)), test.count);
    EXPECT_EQ(base::text::first_characters(test.text, 2), test.first_two);
    EXPECT_EQ(base::text::first_characters(test.text, test.count), test.text);
    EXPECT_EQ(base::text::first_characters(test.text, 0), "");
  }
  // A byte limit that falls inside a character cuts before it.
  const std::string accents = "\xC3\xA9\xE2\x82\xAC";  // 2 and 3 bytes
  const std::pair<std::size_t, std::string> byte_limits[] = {
      {0, ""}, {1, ""}, {2, "\xC3\xA9"}, {4, "\xC3\xA9"}, {5, accents}, {99, accents}};
  for (const auto& [limit, kept] : byte_limits)
    EXPECT_EQ(base::text::first_bytes(accents, limit), kept) << limit;
  // The history preview: eighty characters, not eighty bytes.
  std::string eighty;
  for (int i = 0; i < 40; ++i) eighty += "\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(base::text::first_characters(eighty + "more", 80), eighty);
}

TEST(Escapes, PercentAndFormDecodingDifferOnlyInThePlus) {
  struct Case {
    const char* what;
    std::string text;
    std::string percent;
    std::string form;
  };
  const Case cases[] = {
      {"plain", "code=abc", "code=abc", "code=abc"},
      {"escapes in either case", "%41%2f%2F", "A//", "A//"},
      {"a plus", "a+b%2B", "a+b+", "a b+"},
      {"a lone or broken percent stays", "100%%zz%4", "100%%zz%4", "100%%zz%4"},
      {"an escape at the very end", "x%41", "xA", "xA"},
      {"bytes come back as they are", "%C3%A9%FF", "\xC3\xA9\xFF", "\xC3\xA9\xFF"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(base::text::percent_decode(test.text), test.percent);
    EXPECT_EQ(base::text::form_decode(test.text), test.form);
  }
}

}  // namespace
