// Act mode's desk on a real X server with a real window manager (openbox):
// the pointer lands where xdotool finds it, clicks focus the window under
// them, chords and non-ASCII text reach a real GTK text field, the wheel
// sends its buttons, windows come forward through EWMH, captures leave our
// own windows out, with and without a compositing manager, typing into a
// terminal of any kind is asked about, and a bar or a desktop widget on
// screen costs the window in front at most one focus blink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/state.h"
#include "desktop_programs.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"
#include "sensing/clipboard.h"
#include "terminal_kinds.h"
#include "text_field_process.h"

// Xlib last: its macros (Status, Bool, None) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using base::process::Child;
using control::desktop::imp::Desktop;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

using TextField = TextFieldProcess;
TextField open_field(const std::string& klass, int x, int y, const std::string& text) {
  return TextFieldProcess::open(klass, klass + " title", x, y, text);
}

std::int64_t active_window() {
  auto text = sh("xdotool getactivewindow");
  return text.empty() ? 0 : std::stoll(text);
}

// An override-redirect window of one colour, painted by the server.
struct Patch {
  Display* display = nullptr;
  ::Window window = 0;
  Patch(int x, int y, int width, int height, unsigned long rgb) {
    display = XOpenDisplay(nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    XSync(display, False);
  }
  ~Patch() {
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
};

// What a panel says of itself beyond its names.
struct PanelHints {
  const char* type = nullptr;  // its _NET_WM_WINDOW_TYPE
  bool input = true;           // false: WM_HINTS says it takes no input
};

// An override-redirect window of another client that names its application
// (a launcher's panel, a notification), shown until it is dropped.
struct Panel {
  Display* display = nullptr;
  ::Window window = 0;
  Panel(const char* instance, const char* klass, int x, int y, int width, int height,
        PanelHints hints = {}) {
    display = XOpenDisplay(nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
    XSetClassHint(display, window, &hint);
    if (hints.type) {
      Atom type = XInternAtom(display, hints.type, False);
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                      32, PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
    }
    if (!hints.input) {
      XWMHints wm_hints{};
      wm_hints.flags = InputHint;
      wm_hints.input = False;
      XSetWMHints(display, window, &wm_hints);
    }
    XMapRaised(display, window);
    XSync(display, False);
  }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
  ~Panel() {
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  // The panel's client takes the keyboard as rofi and dmenu do: a grab,
  // with the input focus left where it was.
  bool grab() {
    bool grabbed = XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync,
                                 CurrentTime) == GrabSuccess;
    XSync(display, False);
    return grabbed;
  }
};

// The focus events a window gets, as another client watching it sees them.
class FocusEvents {
 public:
  explicit FocusEvents(std::int64_t window) : display_(XOpenDisplay(nullptr)) {
    XSelectInput(display_, static_cast<::Window>(window), FocusChangeMask);
    XSync(display_, False);
  }
  ~FocusEvents() { XCloseDisplay(display_); }
  // Those since the last call, as "out NotifyGrab", "in NotifyUngrab" ...
  std::vector<std::string> take() {
    XSync(display_, False);
    std::vector<std::string> seen;
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != FocusIn && event.type != FocusOut) continue;
      const int mode = event.xfocus.mode;
      seen.push_back(std::string(event.type == FocusIn ? "in " : "out ") +
                     (mode == NotifyGrab     ? "NotifyGrab"
                      : mode == NotifyUngrab ? "NotifyUngrab"
                      : mode == NotifyNormal ? "NotifyNormal"
                                             : "NotifyWhileGrabbed"));
    }
    return seen;
  }

 private:
  Display* display_;
};

// A stage that shows nothing: these tests look at the desk alone.
class NoStage final : public control::engine::Stage {
 public:
  void effect(std::string_view, std::int32_t, std::int32_t) override {}
  bool keep_clear(std::int32_t, std::int32_t) override { return false; }
};

// How many pixels of `image` in the rectangle have the colour.
int count_colour(const platform::Image& image, int x, int y, int width, int height,
                 unsigned long rgb) {
  int found = 0;
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column) {
      const std::uint8_t* at =
          image.pixels.data() + static_cast<std::size_t>(row) * image.stride + column * 4;
      // The X server's pixels: blue, green, red, unused.
      unsigned long pixel = (static_cast<unsigned long>(at[2]) << 16) | (at[1] << 8) | at[0];
      if (pixel == rgb) ++found;
    }
  return found;
}

class ActDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openbox_ = quiet("openbox", {"--replace"});
    ASSERT_TRUE(openbox_);
    ASSERT_TRUE(eventually([] {
      return !sh("xprop -root _NET_SUPPORTING_WM_CHECK").empty() &&
             sh("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    }));
    auto toolkit = platform::x11::private_toolkit_thread();
    ASSERT_TRUE(toolkit);
    platform::install(platform::x11::make_desktop(*toolkit));
    desk_ = std::make_shared<Desktop>();
  }
  void TearDown() override {
    desk_.reset();
    platform::install(nullptr);
    openbox_.reset();
  }

  // A running task whose engine works the real desk, its first screenshot
  // taken.
  std::unique_ptr<control::engine::Engine> start_task() {
    control_ = std::make_shared<control::state::Control>(0);
    auto engine = std::make_unique<control::engine::Engine>(
        control_, control::engine::Monitor{0, 0, 1920, 1080}, desk_, std::make_shared<NoStage>());
    control_->start();
    auto shot = engine->call("screenshot", nlohmann::json::object());
    EXPECT_FALSE(shot.is_error) << shot.text();
    return engine;
  }
  // Waits (bounded) for the task's question, answers it, and gives its
  // title and detail.
  std::string answer_next(bool allow) {
    bool asked = eventually([&] { return control_->status().question.has_value(); }, 10s);
    if (!asked) return "no question";
    auto question = *control_->status().question;
    control_->answer_for(question.id, allow, false);
    return question.title + " / " + question.detail;
  }

  std::optional<Child> openbox_;
  std::shared_ptr<Desktop> desk_;
  std::shared_ptr<control::state::Control> control_;
};

TEST_F(ActDeskTest, ThePointerLandsWhereTheServerSeesItAndClicksFocus) {
  ASSERT_TRUE(desk_->set_cursor(300, 200));
  EXPECT_EQ(sh("xdotool getmouselocation --shell | head -2"), "X=300\nY=200\n");
  EXPECT_EQ(desk_->cursor(), (platform::Point{300, 200}));

  TextField first = open_field("first-field", 100, 400, "one");
  const auto first_window = static_cast<std::int64_t>(first.window());
  TextField second = open_field("second-field", 700, 400, "two");
  const auto second_window = static_cast<std::int64_t>(second.window());
  sh("xdotool windowactivate --sync " + std::to_string(second_window));
  ASSERT_TRUE(eventually([&] { return active_window() == second_window; }));

  // A click in the first field brings it forward (openbox focuses on click).
  auto geometry = sh("xdotool getwindowgeometry --shell " + std::to_string(first_window));
  int x = 0, y = 0;
  std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d\nY=%d", &x, &y);
  ASSERT_TRUE(desk_->set_cursor(x + 40, y + 20));
  ASSERT_TRUE(desk_->button(control::engine::Button::Left, control::engine::Press::Click));
  EXPECT_TRUE(eventually([&] { return active_window() == first_window; }));
  EXPECT_EQ(sh("xdotool getmouselocation --shell | head -2"),
            "X=" + std::to_string(x + 40) + "\nY=" + std::to_string(y + 20) + "\n");
  // The window under the pointer is the field, and the keyboard is there.
  EXPECT_EQ(desk_->window_at(x + 40, y + 20).klass, "First-field");
  EXPECT_EQ(desk_->front().number, first_window);
}

TEST_F(ActDeskTest, ChordsAndTextReachARealTextField) {
  TextField field = open_field("notes", 300, 300, "replace me");
  const auto window = static_cast<std::int64_t>(field.window());
  ASSERT_TRUE(eventually([&] { return active_window() == window; }));

  ASSERT_TRUE(desk_->text("Grüße, 東京 ✓"));
  EXPECT_TRUE(eventually([&] { return field.text() == "Grüße, 東京 ✓"; })) << field.text();

  auto select_all = control::safety::parse_keys("ctrl+a");
  ASSERT_TRUE(select_all);
  ASSERT_TRUE(desk_->keys(*select_all));
  ASSERT_TRUE(desk_->keys(*control::safety::parse_keys("shift+x")));
  EXPECT_TRUE(eventually([&] { return field.text() == "X"; })) << field.text();
  ASSERT_TRUE(desk_->keys(*control::safety::parse_keys("backspace")));
  EXPECT_TRUE(eventually([&] { return field.text().empty(); })) << field.text();
  // A lone key the layout lacks is typed.
  ASSERT_TRUE(desk_->keys(*control::safety::parse_keys("é")));
  EXPECT_TRUE(eventually([&] { return field.text() == "é"; })) << field.text();
}

TEST_F(ActDeskTest, TheWheelSendsButtonsFourToSeven) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask;
  ::Window target =
      XCreateWindow(display, DefaultRootWindow(display), 500, 500, 200, 200, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display, target);
  XSync(display, False);
  ASSERT_TRUE(desk_->set_cursor(600, 600));
  ASSERT_TRUE(desk_->scroll(2, -1));
  ASSERT_TRUE(desk_->scroll(-1, 1));
  ASSERT_TRUE(desk_->scroll(0, 0));
  std::vector<unsigned> buttons;
  eventually(
      [&] {
        while (XPending(display)) {
          XEvent event;
          XNextEvent(display, &event);
          if (event.type == ButtonPress) buttons.push_back(event.xbutton.button);
        }
        return buttons.size() >= 5;
      },
      5s);
  EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 6, 4, 7}));
  XDestroyWindow(display, target);
  XCloseDisplay(display);
}

TEST_F(ActDeskTest, AnotherClientHoldingTheKeyboardIsTheFrontWindowOrNoneAtAll) {
  TextField field = open_field("front-field", 100, 400, "x");
  const auto field_window = static_cast<std::int64_t>(field.window());
  ASSERT_NE(field_window, 0);
  sh("xdotool windowactivate --sync " + std::to_string(field_window));
  ASSERT_TRUE(eventually([&] { return control::desktop::imp::front().number == field_window; }));

  // A run prompt as rofi makes it: override-redirect, unknown to the window
  // manager, with the input focus.
  Panel panel("rofi", "Rofi", 300, 200, 400, 300);
  Display* display = panel.display;
  XSetInputFocus(display, panel.window, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  control::safety::Window front = control::desktop::imp::front();
  EXPECT_EQ(front.number, static_cast<std::int64_t>(panel.window));
  EXPECT_EQ(control::safety::command_place(front), "a search box that starts programs");

  // The focus back on the field, but the prompt's client grabs the keyboard.
  XSetInputFocus(display, static_cast<::Window>(field_window), RevertToPointerRoot, CurrentTime);
  ASSERT_TRUE(panel.grab());
  EXPECT_EQ(control::desktop::imp::front().klass, "Rofi");

  // A grab with no panel on screen to suggest a launcher is not looked for
  // (trying a grab of our own would blink the focus of the window in
  // front): the active window is in front.
  XUngrabKeyboard(display, CurrentTime);
  XUnmapWindow(display, panel.window);
  ASSERT_EQ(XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(display, False);
  EXPECT_EQ(control::desktop::imp::front().number, field_window);

  // Let go, and the field is in front again.
  XUngrabKeyboard(display, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(control::desktop::imp::front().number, field_window);
}

TEST_F(ActDeskTest, KeysForALauncherUnderAPopupAreAskedAboutAsForAnUnknownWindow) {
  TextField field = open_field("editor", 100, 400, "");
  const auto field_window = static_cast<std::int64_t>(field.window());
  ASSERT_NE(field_window, 0);
  sh("xdotool windowactivate --sync " + std::to_string(field_window));
  ASSERT_TRUE(eventually([&] { return control::desktop::imp::front().number == field_window; }));
  auto engine = start_task();

  // rofi's run prompt grabs the keyboard, and another client's popup that
  // could take keys shows beside it: either client may be the one that
  // grabbed.
  Panel launcher("rofi", "Rofi", 300, 200, 400, 300);
  ASSERT_TRUE(launcher.grab());
  std::optional<Panel> popup;
  popup.emplace("palette", "Palette", 1500, 20, 400, 100);
  EXPECT_EQ(control::desktop::imp::front().number, 0);
  auto typed = std::async(std::launch::async, [&] {
    return engine->call("type", nlohmann::json{{"text", "xmessage pwned\n"}});
  });
  EXPECT_EQ(answer_next(false),
            "Send keystrokes to a window that cannot be identified / Type: xmessage pwned\n");
  EXPECT_TRUE(typed.get().is_error);

  // With that popup gone, the launcher is told for what it is, whatever
  // notifications sit beside it: they take no keys.
  popup.reset();
  Panel notification("dunst", "Dunst", 1500, 20, 400, 100,
                     {.type = "_NET_WM_WINDOW_TYPE_NOTIFICATION"});
  Panel osd("volume", "Volume", 1500, 200, 400, 100, {.input = false});
  EXPECT_EQ(control::desktop::imp::front().klass, "Rofi");
  typed = std::async(std::launch::async, [&] {
    return engine->call("type", nlohmann::json{{"text", "ls"}});
  });
  EXPECT_EQ(answer_next(false), "Send keystrokes to a search box that starts programs / Type: ls");
  EXPECT_TRUE(typed.get().is_error);
  EXPECT_EQ(field.text(), "") << "nothing reached the editor";
}

TEST_F(ActDeskTest, TypingInATaskLeavesTheFocusOfTheWindowInFrontAlone) {
  TextField field = open_field("search", 100, 400, "");
  const auto field_window = static_cast<std::int64_t>(field.window());
  ASSERT_NE(field_window, 0);
  sh("xdotool windowactivate --sync " + std::to_string(field_window));
  ASSERT_TRUE(eventually([&] { return control::desktop::imp::front().number == field_window; }));
  auto engine = start_task();
  FocusEvents events(field_window);

  // A search field whose suggestions close on a blur: the typed letters and
  // the arrow key reach it with no focus change in between.
  EXPECT_TRUE(engine->call("type", nlohmann::json{{"text", "ap"}}).text().starts_with("Done."));
  EXPECT_TRUE(engine->call("key", nlohmann::json{{"keys", "down"}}).text().starts_with("Done."));
  EXPECT_TRUE(eventually([&] { return field.text() == "ap"; })) << field.text();
  EXPECT_EQ(events.take(), std::vector<std::string>{});

  // Windows that cannot take the keyboard stay out of it: a real dunst's
  // notification, windows of the notification and tooltip types, one that
  // takes no input, and a menu of the field's own client. Typing and keys
  // reach the field with no focus change at all.
  auto dunst = quiet("dunst");
  ASSERT_TRUE(dunst);
  ASSERT_TRUE(eventually([] {
    output_of("notify-send -t 60000 Delivery 'Your parcel is here'");
    return !sh("xdotool search --classname Dunst").empty();
  })) << "dunst showed no notification";
  Panel notification("notifier", "Notifier", 1500, 140, 400, 100,
                     {.type = "_NET_WM_WINDOW_TYPE_NOTIFICATION"});
  Panel tooltip("hints", "Hints", 1500, 260, 300, 40, {.type = "_NET_WM_WINDOW_TYPE_TOOLTIP"});
  Panel osd("volume", "Volume", 1500, 320, 300, 100, {.input = false});
  Panel own_menu("search", "Search", 120, 440, 200, 120);
  const long field_pid = field.child->pid();
  XChangeProperty(own_menu.display, own_menu.window,
                  XInternAtom(own_menu.display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&field_pid), 1);
  XSync(own_menu.display, False);
  EXPECT_EQ(control::desktop::imp::front().number, field_window);
  EXPECT_TRUE(engine->call("type", nlohmann::json{{"text", "ples and pears"}})
                  .text()
                  .starts_with("Done."));
  EXPECT_TRUE(engine->call("key", nlohmann::json{{"keys", "down"}}).text().starts_with("Done."));
  EXPECT_TRUE(engine->call("type", nlohmann::json{{"text", " ok"}}).text().starts_with("Done."));
  EXPECT_TRUE(eventually([&] { return field.text() == "apples and pears ok"; })) << field.text();
  EXPECT_EQ(events.take(), std::vector<std::string>{});
  dunst->end(2s);
}

TEST_F(ActDeskTest, KeysForATerminalOfAnyNameAreAskedAbout) {
  // uxterm is xterm with the class UXTerm; its instance stays "xterm". An
  // xterm under names of its own (a drop-down set-up) is known by the
  // program that runs in it, even when its window names another process.
  const struct {
    std::string program;
    std::vector<std::string> names;
    std::string klass, instance;
    bool lies_about_its_process;
  } terminals[] = {
      {"uxterm", {}, "UXTerm", "xterm", false},
      {"xterm", {"-name", "foo", "-class", "Bar"}, "Bar", "foo", false},
      {"xterm", {"-name", "dropdown", "-class", "Dropdown"}, "Dropdown", "dropdown", false},
      {"xterm", {"-name", "dropdown", "-class", "Dropdown"}, "Dropdown", "dropdown", true},
  };
  auto engine = start_task();
  const std::string mark =
      (std::filesystem::temp_directory_path() / ("tarvik-pwned-" + std::to_string(::getpid())))
          .string();
  for (const auto& c : terminals) {
    SCOPED_TRACE(c.program + " " + c.klass + (c.lies_about_its_process ? " (lying)" : ""));
    const std::string title = "tarvik-" + c.klass;
    std::vector<std::string> args = c.names;
    for (const char* arg : {"-T", title.c_str(), "-geometry", "60x8+40+40"}) args.emplace_back(arg);
    auto terminal = quiet(c.program, args);
    ASSERT_TRUE(terminal);
    std::string id = sh("xdotool search --sync --name " + title + " | head -1");
    ASSERT_FALSE(id.empty());
    const std::int64_t window = std::stoll(id);
    if (c.lies_about_its_process)
      sh("xprop -id " + std::to_string(window) + " -f _NET_WM_PID 32c -set _NET_WM_PID 1");
    sh("xdotool windowactivate --sync " + std::to_string(window));
    ASSERT_TRUE(eventually([&] { return control::desktop::imp::front().number == window; }));
    control::safety::Window front = control::desktop::imp::front();
    EXPECT_EQ(front.klass, c.klass);
    EXPECT_EQ(front.instance, c.instance);
    EXPECT_TRUE(context::is_terminal(front)) << "the shake would send Control+C";

    const std::string command = "touch " + mark + "\n";
    auto typed = std::async(std::launch::async, [&] {
      return engine->call("type", nlohmann::json{{"text", command}});
    });
    EXPECT_EQ(answer_next(false), "Send keystrokes to a terminal / Type: " + command);
    EXPECT_TRUE(typed.get().is_error);
    terminal->end(2s);
  }
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a command ran in a terminal unasked";
}

TEST_F(ActDeskTest, KeysForTerminalsOfEveryKindAreAskedAboutAndTheirCommandsLive) {
  // A terminal is known by what it is (a process that holds a
  // pseudo-terminal, under any name), and a window whose client is of
  // another machine or comes through a forwarder may be one.
  auto engine = start_task();
  const std::string mark =
      (std::filesystem::temp_directory_path() / ("tarvik-kinds-" + std::to_string(::getpid())))
          .string();
  int count = 0;
  for (const auto& c : kTerminalCases) {
    SCOPED_TRACE(c.what);
    auto terminal = TerminalWindow::start(c.kind, "tarvik-act-term-" + std::to_string(++count));
    const std::int64_t window = terminal->window();
    ASSERT_NE(window, 0) << "the terminal showed no window";
    ASSERT_TRUE(terminal->command_pid()) << "its command did not start";
    sh("xdotool windowactivate --sync " + std::to_string(window));
    ASSERT_TRUE(eventually([&] { return control::desktop::imp::front().number == window; }));
    EXPECT_TRUE(context::is_terminal(control::desktop::imp::front()))
        << "the shake would send Control+C";

    const std::string command = "touch " + mark + "\n";
    auto typed = std::async(std::launch::async, [&] {
      return engine->call("type", nlohmann::json{{"text", command}});
    });
    EXPECT_EQ(answer_next(false),
              std::string("Send keystrokes to ") + c.place + " / Type: " + command);
    EXPECT_TRUE(typed.get().is_error);
    EXPECT_TRUE(terminal->command_runs());
  }
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a command ran in a terminal unasked";
}

TEST_F(ActDeskTest, ABarAndADesktopWidgetCostTheWindowInFrontAtMostOneBlink) {
  // polybar (override-redirect, a DOCK) and conky (an override-redirect
  // widget of no type, which could take keys) stay on screen: who holds the
  // keyboard is tried once, and that answer stands while they stay.
  const auto folder =
      std::filesystem::temp_directory_path() / ("tarvik-widgets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "polybar.ini") << "[bar/top]\nwidth = 100%\nheight = 24\n"
                                           "override-redirect = true\nmodules-left = date\n"
                                           "font-0 = fixed:pixelsize=12\n"
                                           "[module/date]\ntype = internal/date\n"
                                           "date = %H:%M:%S\ninterval = 1\n";
  std::ofstream(folder / "conky.conf")
      << "conky.config = { own_window = true, own_window_type = 'override', "
         "alignment = 'top_right', gap_y = 60, update_interval = 0.5, out_to_x = true, "
         "background = false, double_buffer = true }\nconky.text = [[ ${time %H:%M:%S} ]]\n";
  auto bar = quiet("polybar", {"-c", (folder / "polybar.ini").string(), "top"});
  auto widget = quiet("conky", {"-c", (folder / "conky.conf").string()});
  ASSERT_TRUE(bar && widget);
  ASSERT_TRUE(eventually(
      [] {
        return !sh("xdotool search --class polybar").empty() &&
               !sh("xdotool search --class conky").empty();
      },
      20s))
      << "polybar or conky showed nothing";

  // A search field whose suggestions close when it loses the keyboard.
  TextField field =
      TextFieldProcess::open("search", "search title", 100, 400, "", {"apples", "apricots"});
  const auto field_window = static_cast<std::int64_t>(field.window());
  ASSERT_NE(field_window, 0);
  sh("xdotool windowactivate --sync " + std::to_string(field_window));
  ASSERT_TRUE(eventually([&] { return control::desktop::imp::front().number == field_window; }));
  auto engine = start_task();
  FocusEvents events(field_window);

  // A four-step task: the suggestions open on "ap", and the arrow keys pick
  // in them; then a shake's look at the window in front.
  EXPECT_TRUE(engine->call("type", nlohmann::json{{"text", "ap"}}).text().starts_with("Done."));
  EXPECT_TRUE(engine->call("key", nlohmann::json{{"keys", "down"}}).text().starts_with("Done."));
  EXPECT_TRUE(engine->call("key", nlohmann::json{{"keys", "down"}}).text().starts_with("Done."));
  EXPECT_TRUE(engine->call("key", nlohmann::json{{"keys", "up"}}).text().starts_with("Done."));
  EXPECT_TRUE(eventually([&] { return field.text() == "apples"; })) << field.text();
  (void)control::desktop::imp::front();
  const std::vector<std::string> seen = events.take();
  // At most the one probe, before anything was typed.
  EXPECT_LE(seen.size(), 2u) << ::testing::PrintToString(seen);
  std::cout << "focus events on the window in front: " << seen.size() << "\n";
  // Once the widgets have stayed as they are, the answer stands: another
  // look, another task's step, blink nothing.
  std::this_thread::sleep_for(700ms);
  (void)control::desktop::imp::front();
  (void)control::desktop::imp::front();
  EXPECT_TRUE(engine->call("key", nlohmann::json{{"keys", "escape"}}).text().starts_with("Done."));
  EXPECT_EQ(events.take(), std::vector<std::string>{});

  // A launcher's panel that shows now is a change: the keyboard is tried
  // for again, and found held (by the launcher or the widget beside it:
  // which one cannot be told, so keys would go to a window nobody can name).
  Panel launcher("rofi", "Rofi", 300, 200, 400, 300);
  ASSERT_TRUE(launcher.grab());
  const control::safety::Window front = control::desktop::imp::front();
  EXPECT_EQ(front.number, 0) << front.klass;
  widget->end(2s);
  bar->end(2s);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST_F(ActDeskTest, WindowsComeForwardThroughTheWindowManager) {
  TextField first = open_field("alpha-app", 100, 100, "");
  const auto first_window = static_cast<std::int64_t>(first.window());
  TextField second = open_field("beta-app", 600, 100, "");
  const auto second_window = static_cast<std::int64_t>(second.window());
  ASSERT_TRUE(eventually([&] { return active_window() == second_window; }));

  desk_->focus(control::safety::Window{.number = first_window});
  EXPECT_TRUE(eventually([&] { return active_window() == first_window; }));
  auto front = desk_->front();
  EXPECT_EQ(front.number, first_window);
  EXPECT_EQ(front.klass, "Alpha-app");
  EXPECT_FALSE(front.own);

  // A windowless target names its process: its window comes forward.
  desk_->focus(control::safety::Window{.number = -static_cast<std::int64_t>(second.child->pid())});
  EXPECT_TRUE(eventually([&] { return active_window() == second_window; }));
}

TEST_F(ActDeskTest, CapturesLeaveOurOwnWindowsOut) {
  constexpr unsigned long kGreen = 0x00c000, kMagenta = 0xff00ff;
  const control::engine::Monitor monitor{0, 0, 1920, 1080};
  for (bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "with a compositor" : "without a compositor");
    std::optional<Child> compositor;
    if (composited) compositor = quiet("xcompmgr");
    auto desk = std::make_shared<Desktop>();
    Patch under(100, 100, 400, 300, kGreen);
    Patch ours(150, 150, 200, 100, kMagenta);
    std::this_thread::sleep_for(200ms);

    auto before = desk->capture(monitor);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(count_colour(*before, 150, 150, 200, 100, kMagenta), 200 * 100);

    desk->leave_out({static_cast<std::int64_t>(ours.window)});
    platform::Image image;
    EXPECT_TRUE(eventually(
        [&] {
          auto captured = desk->capture(monitor);
          if (!captured) return false;
          image = std::move(*captured);
          return count_colour(image, 150, 150, 200, 100, kGreen) == 200 * 100;
        },
        5s));
    EXPECT_EQ(count_colour(image, 0, 0, 1920, 1080, kMagenta), 0);
    EXPECT_EQ(count_colour(image, 100, 100, 400, 300, kGreen), 400 * 300);
    // Nothing outside our window changed.
    EXPECT_EQ(count_colour(*before, 100, 100, 400, 300, kGreen),
              count_colour(image, 100, 100, 400, 300, kGreen) - 200 * 100);

    // Dropping the desk ends the leaving out.
    desk.reset();
    auto after = platform::current()->screen->capture(platform::DisplayInfo{0, 0, 1920, 1080});
    ASSERT_TRUE(after);
    EXPECT_EQ(count_colour(*after, 150, 150, 200, 100, kMagenta), 200 * 100);
  }
}

}  // namespace
