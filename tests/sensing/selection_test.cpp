// The selection rules: what counts as a selection, when the clipboard must
// be put back, when the copy chord is left out, and which windows belong to
// terminal emulators.
#include <gtest/gtest.h>

#include "sensing/clipboard.h"

namespace {

using context::decide_selection;
using context::SelectionInputs;

TEST(SelectionRulesTest, AcceptsOnlyPlausibleSelections) {
  const std::string hex64(64, 'a');
  const std::string path64 = "/home/user/" + std::string(53, 'b');
  const struct {
    std::string candidate;
    bool accepted;
  } cases[] = {
      {"abc", false},
      {"abcd", true},
      {"{\"json\": 1}", false},
      {"[1, 2]", false},
      {"https://example.com/page", false},
      {"http://example.com", false},
      {"see https://example.com/page here", true},
      {hex64, false},
      {path64, true},
      {"C:\\" + std::string(70, 'x'), true},
      {"two\nlines", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context::accept_selection(c.candidate), c.accepted) << c.candidate;
}

TEST(SelectionRulesTest, DecidesFromWhatTheCopyChanged) {
  const struct {
    const char* name;
    SelectionInputs in;
    bool changed;
    std::optional<std::string> selection;
    std::string last;
  } cases[] = {
      {"fresh copy over old text",
       {"old text", "  picked words ", "old text"},
       true,
       "picked words",
       "old text"},
      {"empty clipboard gets text", {std::nullopt, "picked words", ""}, true, "picked words", ""},
      {"nothing copied, text copied by hand since",
       {"hand copied", "hand copied", "earlier"},
       false,
       "hand copied",
       "hand copied"},
      {"nothing copied, known text",
       {"same words", "same words", "same words"},
       false,
       std::nullopt,
       "same words"},
      {"copy emptied the clipboard",
       {"old text", std::nullopt, "old text"},
       true,
       std::nullopt,
       "old text"},
      {"too short", {std::nullopt, "abc", ""}, true, std::nullopt, ""},
      {"terminal reads PRIMARY, clipboard untouched",
       {std::nullopt, "highlighted words", "kept", true},
       false,
       "highlighted words",
       "kept"},
  };
  for (const auto& c : cases) {
    auto out = decide_selection(c.in);
    EXPECT_EQ(out.changed, c.changed) << c.name;
    EXPECT_EQ(out.selection, c.selection) << c.name;
    EXPECT_EQ(out.last_clipboard, c.last) << c.name;
  }
}

TEST(SelectionRulesTest, CopyIsLeftOutForFilesAndUnknownContents) {
  context::ClipboardBefore text, empty;
  text.text = "words";
  EXPECT_FALSE(context::skip_copy(text, {"TARGETS", "UTF8_STRING"}));
  EXPECT_TRUE(context::skip_copy(text, {"TARGETS", "UTF8_STRING", "text/uri-list"}));
  EXPECT_TRUE(context::skip_copy(empty, {"x-special/gnome-copied-files"}));
  EXPECT_TRUE(context::skip_copy(empty, {"TARGETS", "application/x-private"}));
  EXPECT_FALSE(context::skip_copy(empty, {}));
}

TEST(SelectionRulesTest, KnowsTerminalEmulatorsByClass) {
  const struct {
    const char* instance;
    const char* klass;
    bool terminal;
  } cases[] = {
      {"xterm", "XTerm", true},
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"urxvt", "URxvt", true},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", true},
      {"", "Alacritty", true},
      {"", "kitty", true},
      {"", "foot", true},
      {"", "konsole", true},
      {"", "Xfce4-terminal", true},
      {"", "Tilix", true},
      {"", "Terminator", true},
      // The same table as Act mode's.
      {"mate-terminal", "Mate-terminal", true},
      {"st-256color", "st-256color", true},
      {"kgx", "Kgx", true},
      {"xterm", "UXTerm", true},
      {"xterm", "KOI8RXTerm", true},
      {"rofi", "Rofi", false},
      {"gedit", "Gedit", false},
      {"Navigator", "firefox", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context::is_terminal(control::safety::Window{.klass = c.klass, .instance = c.instance}),
              c.terminal)
        << c.klass;
}

TEST(SelectionRulesTest, TheClipboardAndItsLastKnownTextAreTrimmedAlike) {
  // A text copied before, padded with Unicode white space on the clipboard:
  // the same copy again is no fresh selection, and a changed one is taken
  // trimmed the same way.
  const std::string padded = "\u00a0\u2003 words here\n\t\u3000";
  auto first = decide_selection({.before_text = padded, .after_text = padded});
  EXPECT_EQ(first.last_clipboard, "words here");
  auto again = decide_selection(
      {.before_text = padded, .after_text = padded, .last_clipboard = first.last_clipboard});
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.selection, std::nullopt);
  auto fresh = decide_selection({.before_text = padded,
                                 .after_text = "\u3000other words\u00a0",
                                 .last_clipboard = first.last_clipboard});
  EXPECT_EQ(fresh.selection, "other words");
  EXPECT_EQ(decide_selection({.before_text = " \n "}).last_clipboard, "");
}

}  // namespace
