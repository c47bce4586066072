// Act mode's desk on a real X server with a real window manager (openbox):
// the pointer lands where xdotool finds it, clicks focus the window under
// them, chords and non-ASCII text reach a real GTK text field, the wheel
// sends its buttons, windows come forward through EWMH, and captures leave
// our own windows out, with and without a compositing manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "control/desktop.h"
#include "desktop_programs.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"
#include "text_field_process.h"

// Xlib last: its macros (Status, Bool, None) clash with the headers above.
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

  std::optional<Child> openbox_;
  std::shared_ptr<Desktop> desk_;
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
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  ::Window panel = XCreateWindow(display, DefaultRootWindow(display), 300, 200, 400, 300, 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect,
                                 &attributes);
  XClassHint hint{const_cast<char*>("rofi"), const_cast<char*>("Rofi")};
  XSetClassHint(display, panel, &hint);
  XMapRaised(display, panel);
  XSync(display, False);
  XSetInputFocus(display, panel, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  control::safety::Window front = control::desktop::imp::front();
  EXPECT_EQ(front.number, static_cast<std::int64_t>(panel));
  EXPECT_EQ(control::safety::command_place(front), "a search box that starts programs");

  // The focus back on the field, but the prompt's client grabs the keyboard.
  XSetInputFocus(display, static_cast<::Window>(field_window), RevertToPointerRoot, CurrentTime);
  ASSERT_EQ(XGrabKeyboard(display, panel, False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(display, False);
  EXPECT_EQ(control::desktop::imp::front().klass, "Rofi");

  // A grab with no panel to show for it: nobody can tell where keys go.
  XUngrabKeyboard(display, CurrentTime);
  XUnmapWindow(display, panel);
  ASSERT_EQ(XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                          GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(display, False);
  EXPECT_EQ(control::desktop::imp::front().number, 0);

  // Let go, and the field is in front again.
  XUngrabKeyboard(display, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(control::desktop::imp::front().number, field_window);
  XDestroyWindow(display, panel);
  XCloseDisplay(display);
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
