// The program's transparent windows on a desktop without a compositing
// manager, as the X server shows them: the overlay, the welcome and the Act
// control bar are cut to their rounded panels, so their corners and the
// overlay's margin show the desktop behind, never black. When xcompmgr
// starts the cut goes (the compositor blends the clear parts), and it comes
// back when xcompmgr ends.
#include <fmt/format.h>

#include "app/router.h"
#include "app/startup.h"
#include "desktop_programs.h"
#include "shell/context.h"
// Last: it brings Xlib, whose macros would clash with the headers above.
#include "gtk_fixture.h"

namespace {

// The desktop's colour behind our windows.
constexpr unsigned long kDesktop = 0x2080c0;

class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  // Paints the root window one colour.
  void paint_desktop(unsigned long colour) {
    Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, colour);
    XClearWindow(display_, root);
    XSync(display_, False);
  }
  // The colour the screen shows at (x, y), as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xffffffff;
    unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
  }
  // The number of rectangles of a window's bounding shape (1: not cut).
  int bounding_rectangles(Window window) {
    int count = 0, ordering = 0;
    XRectangle* rectangles =
        XShapeGetRectangles(display_, window, ShapeBounding, &count, &ordering);
    if (rectangles) XFree(rectangles);
    return count;
  }

 private:
  Display* display_;
};

std::string hex(unsigned long colour) { return fmt::format("#{:06x}", colour); }

// The places of a window that its page leaves clear: the four corners, and
// for the overlay the middle of each side of its margin.
std::vector<std::pair<int, int>> clear_points(const XWindowFacts& window, bool margin) {
  int x = window.x, y = window.y, w = window.width, h = window.height;
  std::vector<std::pair<int, int>> points = {
      {x, y},
      {x + w - 1, y},
      {x, y + h - 1},
      {x + w - 1, y + h - 1},
      // Just inside the corner of a rounded panel that fills the window.
      {x + 1, y + 1},
      {x + w - 2, y + h - 2}};
  if (margin) {
    points.insert(points.end(), {{x + 2, y + h / 2},
                                 {x + w - 3, y + h / 2},
                                 {x + w / 2, y + 1},
                                 {x + w / 2, y + h - 3},
                                 // Where the card's rounded corner begins.
                                 {x + 6, y + 4},
                                 {x + w - 7, y + h - 9}});
  }
  return points;
}

class PanelShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-shape-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    Screen().paint_desktop(0);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path root_;
};

TEST_F(PanelShapeTest, WithoutACompositorTheCornersAndTheOverlaysMarginShowTheDesktopNotBlack) {
  auto made = GtkApp::create(shell::build_shell_context());
  ASSERT_TRUE(made) << made.error();
  GtkApp& app = **made;
  auto state = std::make_shared<app::AppState>();
  auto control = std::make_shared<control::ControlState>();
  app.set_command_handler(app::router::handler({.app = &app, .state = state, .control = control}));
  // The checks, on a thread of their own; the app ends when they do, however
  // they end.
  auto checks = [&] {
    Screen screen;
    XServer x;
    screen.paint_desktop(kDesktop);
    ASSERT_FALSE(app.compositing()) << "the test desktop runs no compositing manager";
    shell::on_main(app, [&] {
      auto overlay = app.window("overlay");
      (void)overlay->set_position(100, 100);
      (void)overlay->show();
      // The Act control bar, as a task opens it.
      shell::WindowSpec bar{.label = "controlbar",
                            .title = "Tarvik controls",
                            .width = 580,
                            .height = 122,
                            .transparent = true,
                            .always_on_top = true,
                            .skip_taskbar = true,
                            .shadow = false,
                            .visible = true,
                            .focus = false,
                            .focusable = false,
                            .has_position = true,
                            .x = 670,
                            .y = 900};
      (void)app.create_window(bar);
      return 0;
    });
    struct Shown {
      std::string label;
      bool margin;
    };
    const Shown shown[] = {{"overlay", true}, {"welcome", false}, {"controlbar", false}};
    // Each page draws its panel: the middle is neither black nor the desktop.
    for (const auto& [label, margin] : shown) {
      std::optional<XWindowFacts> facts;
      bool drawn = eventually(
          [&] {
            facts = x.find(label);
            if (!facts || !facts->mapped) return false;
            // (The control bar's page draws its panel only once a task runs.)
            if (label == "controlbar") return true;
            unsigned long middle =
                screen.pixel(facts->x + facts->width / 2, facts->y + facts->height / 2);
            return middle != 0 && middle != kDesktop;
          },
          20s);
      EXPECT_TRUE(drawn) << label << " never drew its panel";
      ASSERT_TRUE(facts && facts->mapped) << label;
      EXPECT_GT(screen.bounding_rectangles(facts->id), 1) << label << " is not cut";
      for (auto [px, py] : clear_points(*facts, margin))
        EXPECT_EQ(hex(screen.pixel(px, py)), hex(kDesktop))
            << label << " at (" << px - facts->x << ", " << py - facts->y << ") of " << facts->width
            << "×" << facts->height;
    }

    // A compositing manager comes: the cut goes, and the clear corners
    // show what the compositor paints behind (not black).
    auto compositor = quiet("xcompmgr");
    ASSERT_TRUE(compositor);
    ASSERT_TRUE(eventually([&] { return app.compositing(); }));
    for (const auto& [label, margin] : shown) {
      auto facts = x.find(label);
      ASSERT_TRUE(facts) << label;
      EXPECT_TRUE(eventually([&] { return screen.bounding_rectangles(facts->id) == 1; }))
          << label << " is still cut with a compositor";
      EXPECT_TRUE(eventually([&] { return screen.pixel(facts->x, facts->y) != 0; }))
          << label << " shows a black corner with a compositor";
    }

    // And goes again: the cut comes back.
    compositor.reset();
    ASSERT_TRUE(eventually([&] { return !app.compositing(); }));
    screen.paint_desktop(kDesktop);
    for (const auto& [label, margin] : shown) {
      auto facts = x.find(label);
      ASSERT_TRUE(facts) << label;
      EXPECT_TRUE(eventually([&] { return screen.bounding_rectangles(facts->id) > 1; }))
          << label << " is not cut again";
      EXPECT_TRUE(eventually([&] {
        return screen.pixel(facts->x, facts->y) == kDesktop &&
               screen.pixel(facts->x + facts->width - 1, facts->y + facts->height - 1) == kDesktop;
      })) << label;
    }
  };
  std::thread worker;
  int code = app.run([&]() -> Status {
    TRY_STATUS(app::startup::setup_hook(app));
    worker = std::thread([&] {
      checks();
      app.exit(0);
    });
    return {};
  });
  if (worker.joinable()) worker.join();
  // The pointer listener holds the application: it ends first, as at exit.
  app::startup::stop_desktop_sensing();
  EXPECT_EQ(code, 0);
}

}  // namespace
