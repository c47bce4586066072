// The program's transparent windows on a desktop without a compositing
// manager, as the X server shows them: the overlay, the welcome and the Act
// control bar are cut to their rounded panels, so their corners and the
// overlay's margin show the desktop behind, never black, and no pixel along
// the rounded cut is black, at scale 1 and at scale 2 on a 3840x2160 screen.
// When xcompmgr starts the cut goes (the compositor blends the clear parts),
// and it comes back when xcompmgr ends.
#include <fmt/format.h>

#include "desktop_programs.h"
#include "scaled_run.h"
#include "shell/windows.h"
// Last: it brings Xlib, whose macros would clash with the headers above.
#include "program_fixture.h"

namespace {

// The desktop's colour behind our windows.
constexpr unsigned long kDesktop = 0x2080c0;

class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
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
  Display* display() const { return display_; }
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

// The places of a window that its page leaves clear, in device pixels at
// `scale`: the four corners, and for the overlay the middle of each side of
// its margin.
std::vector<std::pair<int, int>> clear_points(const XWindowFacts& window, bool margin, int scale) {
  int x = window.x, y = window.y, w = window.width, h = window.height, s = scale;
  std::vector<std::pair<int, int>> points = {
      {x, y},
      {x + w - 1, y},
      {x, y + h - 1},
      {x + w - 1, y + h - 1},
      // Just inside the corner of a rounded panel that fills the window.
      {x + s, y + s},
      {x + w - 1 - s, y + h - 1 - s}};
  if (margin) {
    points.insert(points.end(), {{x + 2 * s, y + h / 2},
                                 {x + w - 1 - 2 * s, y + h / 2},
                                 {x + w / 2, y + s},
                                 {x + w / 2, y + h - 1 - 2 * s},
                                 // Where the card's rounded corner begins.
                                 {x + 6 * s, y + 4 * s},
                                 {x + w - 1 - 6 * s, y + h - 1 - 8 * s}});
  }
  return points;
}

// The black pixels the screen shows in the four corners of the panel of the
// window `label` (device pixels at `scale`), where the rounded cut meets the
// edges: there the cut must leave out every pixel the page does not paint.
std::vector<std::pair<int, int>> black_at_corners(Display* display, const XWindowFacts& window,
                                                  const std::string& label, int scale) {
  std::vector<std::pair<int, int>> black;
  shell::PanelShape panel = *shell::panel_of(label);
  auto device = [&](double points) { return static_cast<int>(std::lround(points * scale)); };
  int left = device(panel.left), top = device(panel.top);
  int right = window.width - device(panel.right), bottom = window.height - device(panel.bottom);
  int size = device(panel.corner_radius) + 2;
  XImage* image = XGetImage(display, DefaultRootWindow(display), window.x, window.y, window.width,
                            window.height, AllPlanes, ZPixmap);
  if (!image) return {{-1, -1}};
  for (auto [corner_x, corner_y] :
       {std::pair{left, top}, std::pair{right - size, top}, std::pair{left, bottom - size},
        std::pair{right - size, bottom - size}})
    for (int y = corner_y; y < corner_y + size; ++y)
      for (int x = corner_x; x < corner_x + size; ++x)
        if ((XGetPixel(image, x, y) & 0xffffff) == 0) black.emplace_back(x, y);
  XDestroyImage(image);
  return black;
}

class PanelShapeTest : public ProgramTest {
 protected:
  void check_the_cut();
};

void PanelShapeTest::check_the_cut() {
  const int scale = scaled_run() ? 2 : 1;
  // The checks, on a thread of their own; the app ends when they do, however
  // they end.
  auto checks = [&](GtkApp& app) {
    Screen screen;
    XServer x;
    paint_desktop(kDesktop);
    ASSERT_FALSE(app.compositing()) << "the test desktop runs no compositing manager";
    ASSERT_EQ(app.window("overlay")->scale_factor().value_or(0), scale);
    shell::on_main(app, [&] {
      auto overlay = app.window("overlay");
      (void)overlay->set_position(100, 100);
      (void)overlay->show();
      return 0;
    });
    open_control_bar(app, 670, 900, 122);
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
            unsigned long middle =
                screen.pixel(facts->x + facts->width / 2, facts->y + facts->height / 2);
            return middle != 0 && middle != kDesktop;
          },
          20s);
      EXPECT_TRUE(drawn) << label << " never drew its panel";
      ASSERT_TRUE(facts && facts->mapped) << label;
      EXPECT_GT(screen.bounding_rectangles(facts->id), 1) << label << " is not cut";
      for (auto [px, py] : clear_points(*facts, margin, scale))
        EXPECT_EQ(hex(screen.pixel(px, py)), hex(kDesktop))
            << label << " at (" << px - facts->x << ", " << py - facts->y << ") of " << facts->width
            << "×" << facts->height;
      // (The page may still be easing its panel in.)
      std::vector<std::pair<int, int>> black;
      EXPECT_TRUE(eventually(
          [&] {
            black = black_at_corners(screen.display(), *facts, label, scale);
            return black.empty();
          },
          3s))
          << label << " shows " << black.size()
          << " black pixels along its rounded cut, the first at (" << black.front().first << ", "
          << black.front().second << ")";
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
    paint_desktop(kDesktop);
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
  run_program(shell::build_shell_context(), checks);
}

TEST_F(PanelShapeTest, WithoutACompositorTheCornersAndTheOverlaysMarginShowTheDesktopNotBlack) {
  check_the_cut();
}

TEST_F(PanelShapeTest, AtScaleTwoOnA3840x2160ScreenTheCutFollowsTheCornersPixelByPixel) {
  if (!scaled_run()) {
    EXPECT_TRUE(passes_at_twice_the_scale(ScaledScreen::kUltraHd));
    return;
  }
  check_the_cut();
}

}  // namespace
