// The key text of the key tool, the chords that need the user's yes, and the
// windows where typing can start programs.
#include "control/safety.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using control::safety::Chord;
using control::safety::Key;
using control::safety::Modifier;
using K = Key::Kind;

TEST(KeyText, ReadsModifiersInOrderAndOneKey) {
  struct Case {
    std::string text;
    Chord chord;
  };
  const Case cases[] = {
      {"cmd+shift+T", {{Modifier::Control, Modifier::Shift}, Key::of_char(U't')}},
      {"shift+cmd+t", {{Modifier::Shift, Modifier::Control}, Key::of_char(U't')}},
      {"super+shift+T", {{Modifier::Meta, Modifier::Shift}, Key::of_char(U't')}},
      {"ctrl+ctrl+c", {{Modifier::Control}, Key::of_char(U'c')}},
      {"ctrl + s", {{Modifier::Control}, Key::of_char(U's')}},
      {"ctrl+shift", {{Modifier::Control, Modifier::Shift}, std::nullopt}},
      {"super+win+windows+meta", {{Modifier::Meta}, std::nullopt}},
      {"+", {{}, Key::of_char(U'+')}},
      {"f12", {{}, Key::function(12)}},
      {"F01", {{}, Key::function(1)}},
      {"f", {{}, Key::of_char(U'f')}},
      {"é", {{}, Key::of_char(U'é')}},
      {"É", {{}, Key::of_char(U'É')}},
      {"A", {{}, Key::of_char(U'A')}},
      {"shift+A", {{Modifier::Shift}, Key::of_char(U'A')}},
      {"A+Ctrl", {{Modifier::Control}, Key::of_char(U'a')}},
      {"Option+A", {{Modifier::Alt}, Key::of_char(U'a')}},
      {"ctrl+ Command +?", {{Modifier::Control}, Key::of_char(U'?')}},
      {"Win+ cmd +?", {{Modifier::Meta, Modifier::Control}, Key::of_char(U'?')}},
      {"enter", {{}, Key::named(K::Enter)}},
      {"Return", {{}, Key::named(K::Enter)}},
      {"page_down", {{}, Key::named(K::PageDown)}},
      {"alt+del", {{Modifier::Alt}, Key::named(K::Delete)}},
      {"ESC", {{}, Key::named(K::Escape)}},
  };
  for (const auto& c : cases) {
    auto parsed = control::safety::parse_keys(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.chord) << c.text;
  }
}

TEST(KeyText, RefusesWithASentence) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b", "Press one key at a time, with any modifiers."},
      {"ctrl++", "`` is not a key I know."},
      {"ctrl+", "`` is not a key I know."},
      {"f13", "`f13` is not a key I know."},
      {"f0", "`f0` is not a key I know."},
      {"Hyper+A", "`Hyper` is not a key I know."},
      {"ctrl+ AltGr ", "`AltGr` is not a key I know."},
  };
  for (const auto& [text, sentence] : cases) {
    auto parsed = control::safety::parse_keys(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), sentence) << text;
  }
}

TEST(RiskyKeys, NamesTheChordsThatQuitKillLockOrLaunch) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"super+q", "Quit an app, lock or log out with Super+Q"},
      {"cmd+shift+q", "Quit an app with Ctrl+Q"},
      {"cmd+q", "Quit an app with Ctrl+Q"},
      {"cmd+alt+esc", "Force an app to quit"},
      {"super+alt+esc", "Force an app to quit"},
      {"cmd+esc", std::nullopt},
      {"delete", "Press Delete"},
      {"backspace", std::nullopt},
      {"super+backspace", "Delete files or text with Super+Backspace"},
      {"super+space", "Open a launcher, which can start programs"},
      {"ctrl+alt+backspace", "End the whole desktop session with Ctrl+Alt+Backspace"},
      {"ctrl+alt+delete", "Log out, restart or shut down with Ctrl+Alt+Delete"},
      {"ctrl+alt+f3", "Switch to another console with Ctrl+Alt+F3"},
      {"ctrl+alt+f12", "Switch to another console with Ctrl+Alt+F12"},
      {"alt+f4", "Close a window or quit an app with Alt+F4"},
      {"f4", std::nullopt},
      {"super+l", "Lock the screen with Super+L"},
      {"Super+L", "Lock the screen with Super+L"},
      {"ctrl+l", std::nullopt},
      {"ctrl+q", "Quit an app with Ctrl+Q"},
      {"alt+q", std::nullopt},
      {"ctrl+shift", std::nullopt},
      {"alt+f2", "Open a run dialog, which can start programs"},
      {"ctrl+alt+f2", "Switch to another console with Ctrl+Alt+F2"},
      {"f2", std::nullopt},
      {"super", "Open a launcher, which can start programs"},
      {"win", "Open a launcher, which can start programs"},
      {"shift", std::nullopt},
  };
  for (const auto& [text, reason] : cases) {
    auto chord = control::safety::parse_keys(text);
    ASSERT_TRUE(chord) << text;
    EXPECT_EQ(control::safety::risky_keys(*chord), reason) << text;
  }
}

TEST(CommandPlace, KnowsTerminalsAndLaunchersByTheirClass) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"XTerm", "a terminal"},
      {"Gnome-terminal", "a terminal"},
      {"konsole", "a terminal"},
      {"Xfce4-terminal", "a terminal"},
      {"Alacritty", "a terminal"},
      {"kitty", "a terminal"},
      {"Tilix", "a terminal"},
      {"Terminator", "a terminal"},
      {"URxvt", "a terminal"},
      {"foot", "a terminal"},
      {"org.wezfurlong.wezterm", "a terminal"},
      {"XTERM", "a terminal"},
      {"XTerm2", std::nullopt},
      {"krunner", "a search box that starts programs"},
      {"Rofi", "a search box that starts programs"},
      {"Ulauncher", "a search box that starts programs"},
      {"albert", "a search box that starts programs"},
      {"Xfce4-appfinder", "a search box that starts programs"},
      {"firefox", std::nullopt},
      {"", std::nullopt},
      // The classes these programs set, as they show on the X server.
      {"Mate-terminal", "a terminal"},
      {"Lxterminal", "a terminal"},
      {"qterminal", "a terminal"},
      {"Kgx", "a terminal"},
      {"com.mitchellh.ghostty", "a terminal"},
      {"dev.warp.Warp", "a terminal"},
      {"tabby", "a terminal"},
      {"st-256color", "a terminal"},
      {"Guake", "a terminal"},
      {"Tilda", "a terminal"},
      {"yakuake", "a terminal"},
      {"terminology", "a terminal"},
      {"Sakura", "a terminal"},
      {"cool-retro-term", "a terminal"},
      {"dmenu", "a search box that starts programs"},
      {"Xfrun4", "a search box that starts programs"},
      {"lxqt-runner", "a search box that starts programs"},
      {"Synapse", "a search box that starts programs"},
      {"Kupfer.py", "a search box that starts programs"},
  };
  for (const auto& [klass, place] : cases) {
    control::safety::Window window{.klass = klass, .title = "xterm"};
    EXPECT_EQ(control::safety::command_place(window), place) << klass;
  }
}

TEST(CommandPlace, KnowsATerminalByItsInstanceWhenItsClassIsAnotherName) {
  const struct {
    const char* klass;
    const char* instance;
    std::optional<std::string> place;
  } cases[] = {
      // xterm's own wrappers: the class says which, the instance stays.
      {"UXTerm", "xterm", "a terminal"},
      {"KOI8RXTerm", "xterm", "a terminal"},
      // Started under another name, they keep their class.
      {"UXTerm", "notes", "a terminal"},
      {"Unknown-wrapper", "xterm", "a terminal"},
      {"", "urxvt", "a terminal"},
      {"Launcher-wrapper", "rofi", "a search box that starts programs"},
      {"firefox", "Navigator", std::nullopt},
      {"Gedit", "gedit", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    control::safety::Window window{.klass = c.klass, .instance = c.instance};
    EXPECT_EQ(control::safety::command_place(window), c.place) << c.klass << " " << c.instance;
  }
}

TEST(CommandPlace, KnowsATerminalByWhatItIsWhateverItsNames) {
  using Reach = platform::WindowProcesses::Reach;
  const std::string unknown = "a window whose program cannot be told, which may be a terminal";
  const std::string remote = "a window of another computer, which may be a terminal";
  const std::string forwarded = "a window forwarded from elsewhere, which may be a terminal";
  auto here = [](std::vector<std::string> client, std::vector<std::string> under = {},
                 bool pseudo_terminal = false) {
    return platform::WindowProcesses{.reach = Reach::kRead,
                                     .client = std::move(client),
                                     .under = std::move(under),
                                     .pseudo_terminal = pseudo_terminal};
  };
  const struct {
    const char* what;
    control::safety::Window window;
    std::optional<std::string> place;
  } cases[] = {
      // A pseudo-terminal held tells, whatever the program is called.
      {"pterm",
       {.klass = "Pterm", .number = 7, .processes = here({"pterm"}, {"bash"}, true)},
       "a terminal"},
      {"a GTK window holding a terminal widget",
       {.klass = "Vte-window.py",
        .number = 7,
        .processes = here({"python3.11", "vte-window.py"}, {"bash"}, true)},
       "a terminal"},
      {"an editor whose terminal runs in a helper process",
       {.klass = "Code", .number = 7, .processes = here({"code"}, {"code"}, true)},
       "a terminal"},
      {"a terminal under a name nobody knows",
       {.klass = "Wobble", .number = 7, .processes = here({"wobbleterm"}, {}, true)},
       "a terminal"},
      // xterm started under names of its own choosing: its program tells.
      {"xterm -name foo -class Bar",
       {.klass = "Bar", .instance = "foo", .number = 7, .processes = here({"xterm"})},
       "a terminal"},
      {"a drop-down xterm",
       {.klass = "Dropdown",
        .instance = "dropdown",
        .number = 7,
        .processes = here({"xterm"}, {"bash"})},
       "a terminal"},
      {"gnome-terminal's server",
       {.klass = "Quake",
        .instance = "quake",
        .number = 7,
        .processes = here({"gnome-terminal-server"}, {"bash"})},
       "a terminal"},
      {"a terminal that is a Python script",
       {.klass = "Dropdown", .number = 7, .processes = here({"python3.11", "guake"})},
       "a terminal"},
      {"a window that embeds a terminal it started",
       {.klass = "Tabbed",
        .instance = "tabbed",
        .number = 7,
        .processes = here({"tabbed"}, {"st"})},
       "a terminal"},
      {"rxvt-unicode's server",
       {.klass = "Work", .number = 7, .processes = here({"urxvtd"})},
       "a terminal"},
      {"case does not matter",
       {.klass = "Bar", .number = 7, .processes = here({"XTerm"})},
       "a terminal"},
      // A launcher is known by its names alone.
      {"a launcher",
       {.klass = "Rofi", .number = 7, .processes = here({"rofi"})},
       "a search box that starts programs"},
      {"an editor",
       {.klass = "Gedit", .instance = "gedit", .number = 7, .processes = here({"gedit"})},
       std::nullopt},
      {"an editor whose child is a shell without a terminal",
       {.klass = "Code", .number = 7, .processes = here({"code"}, {"bash"})},
       std::nullopt},
      {"a program named like a terminal's class only in part",
       {.klass = "Viewer", .number = 7, .processes = here({"xterm-viewer"})},
       std::nullopt},
      // A client of another machine, or one a forwarder carries, may be a
      // terminal there.
      {"an editor of another computer",
       {.klass = "Gedit", .number = 7, .processes = {.reach = Reach::kOtherHost}},
       remote},
      {"an editor through ssh -Y",
       {.klass = "Gedit", .number = 7, .processes = here({"ssh"})},
       forwarded},
      {"a window through a relay of the X socket",
       {.klass = "Notes", .number = 7, .processes = here({"socat"})},
       forwarded},
      {"a window through xpra",
       {.klass = "Notes", .number = 7, .processes = here({"python3", "xpra"})},
       forwarded},
      {"an xterm of another computer",
       {.klass = "XTerm", .number = 7, .processes = {.reach = Reach::kOtherHost}},
       "a terminal"},
      {"an xterm through ssh -Y",
       {.klass = "XTerm", .number = 7, .processes = here({"ssh"})},
       "a terminal"},
      {"a program that started ssh itself",
       {.klass = "Git-gui", .number = 7, .processes = here({"wish"}, {"ssh"})},
       std::nullopt},
      // A process that cannot be read may be anything.
      {"a process that cannot be read", {.klass = "Bar", .instance = "foo", .number = 7}, unknown},
      {"a terminal by its class, process unread", {.klass = "XTerm", .number = 7}, "a terminal"},
      {"a launcher by its class, process unread",
       {.klass = "Rofi", .number = 7},
       "a search box that starts programs"},
      {"no window at all", {}, std::nullopt},
      {"our own window", {.klass = "tarvik", .number = 7, .own = true}, std::nullopt},
      {"our own window, seen from elsewhere",
       {.klass = "tarvik", .number = 7, .own = true, .processes = {.reach = Reach::kOtherHost}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control::safety::command_place(c.window), c.place) << c.what;
    const bool terminal = c.place && *c.place != "a search box that starts programs";
    EXPECT_EQ(control::safety::may_be_terminal(c.window), terminal) << c.what;
  }
}

}  // namespace
